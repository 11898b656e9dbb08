#include "host/node.hpp"

#include "util/paths.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace serial {
namespace {

std::string base_of(const std::string &path) {
  return path.substr(path.find_last_of('/') + 1);
}

// The devices.txt numbers that never carry a serial line of their own.
NodeKind kind_by_number(dev_t number) {
  const unsigned major_number = ::major(number);
  const unsigned minor_number = ::minor(number);
  if (major_number == 5) {
    switch (minor_number) {
    case 0:
      return NodeKind::own_terminal;
    case 1:
      return NodeKind::console;
    case 2:
      return NodeKind::pty_master;
    default:
      break;
    }
  }
  if (major_number == 4 && minor_number < 64) {
    return NodeKind::console;
  }
  if (major_number == 2) {
    return NodeKind::pty_master;
  }
  // Unix98 slaves take majors 136 to 143; the BSD ones major 3.
  if ((major_number >= 136 && major_number <= 143) || major_number == 3) {
    return NodeKind::pty_slave;
  }
  return NodeKind::unknown_device;
}

} // namespace

Node examine_node(const std::string &path, const std::string &root_dir) {
  const std::string root = root_prefix(root_dir);
  Node node;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return node;
  }
  node.resolved = resolved(path);
  if (!S_ISCHR(status.st_mode)) {
    node.kind = NodeKind::not_a_device;
    return node;
  }
  node.number = status.st_rdev;
  const std::string entry =
      root + "/sys/dev/char/" + device_number_text(node.number);
  node.kind = kind_by_number(node.number);
  const std::string target = link_target(entry);
  if (target.empty()) {
    // Pseudo-terminal slaves have no sysfs entry: their name is their
    // place under /dev.
    const std::string dev = root + "/dev/";
    if (node.kind == NodeKind::pty_slave && node.resolved.starts_with(dev)) {
      node.name = node.resolved.substr(dev.size());
    }
    return node;
  }
  node.name = base_of(target);
  node.subsystem = base_of(link_target(join(entry, "subsystem")));
  // Hardware behind a tty makes it a line whatever its number says.
  if (node.subsystem == "tty" && !resolved(join(entry, "device")).empty()) {
    node.kind = NodeKind::serial_line;
  } else if (node.kind == NodeKind::unknown_device) {
    node.kind =
        node.subsystem == "tty" ? NodeKind::other_tty : NodeKind::not_a_tty;
  }
  return node;
}

} // namespace serial
