#include "serial/ports.hpp"

#include "host/access.hpp"

#include "host/device_names.hpp"
#include "util/escape.hpp"
#include "util/fd.hpp"
#include "util/paths.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace serial {
namespace {

std::string parent_of(const std::string &path) {
  const auto slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  return path.substr(path.find_last_of('/') + 1);
}

constexpr unsigned char byte_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

// A read that filled its buffer may have cut the last character in two:
// its first bytes go too, so that no half character is shown.
void drop_cut_character(std::string &text) {
  std::size_t start = text.size();
  while (start > 0 && text.size() - start < 3 &&
         (byte_at(text, start - 1) & 0xc0) == 0x80) {
    --start;
  }
  if (start > 0 &&
      utf8_length(byte_at(text, start - 1)) > text.size() - (start - 1)) {
    text.erase(start - 1);
  }
}

// The first line of a sysfs attribute, or "" if there is none (plain
// read(2), as paths.hpp says why). Only the newline sysfs ends the value
// with is taken off: one inside a device's string is the device's.
std::string attribute(const std::string &file) {
  const Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!fd.is_open()) {
    return {};
  }
  std::array<char, 256> buffer{};
  const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
  if (got <= 0) {
    return {};
  }
  std::string line{buffer.data(), static_cast<std::size_t>(got)};
  // One byte more than is kept, to tell a 255-byte string and its newline
  // from a longer one, which is cut to 255 between characters.
  if (line.ends_with('\n')) {
    line.pop_back();
  } else if (line.size() == buffer.size()) {
    line.pop_back();
    drop_cut_character(line);
  }
  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }
  return line;
}

// Each link in dir, by the kernel name of the device it points to.
std::map<std::string, std::string> links_by_device(const std::string &root,
                                                   const std::string &dir) {
  std::map<std::string, std::string> links;
  for (const std::string &name : entries(root + dir)) {
    const std::string device = link_target_name(join(root + dir, name));
    if (!device.empty()) {
      // The smallest name wins, so that the listing does not depend on
      // the directory's order.
      const std::string shown = join(dir, name);
      auto [at, inserted] = links.try_emplace(device, shown);
      if (!inserted && shown < at->second) {
        at->second = shown;
      }
    }
  }
  return links;
}

// The 8250 family's port types (serial_core's PORT_* numbers, which are
// unique across drivers); other types are not named.
std::string uart_name(int type) {
  static constexpr std::array<std::pair<int, std::string_view>, 10> names{{
      {1, "8250"},
      {2, "16450"},
      {3, "16550"},
      {4, "16550A"},
      {6, "16650"},
      {7, "16650V2"},
      {8, "16750"},
      {10, "16C950"},
      {11, "16654"},
      {14, "NS16550A"},
  }};
  for (const auto &[number, name] : names) {
    if (number == type) {
      return std::string{name};
    }
  }
  return {};
}

// Since Linux 6.5 a serial-core tty hangs off a "port" device on the
// serial-base bus, itself under a "ctrl" device; the hardware and its
// driver are above both.
std::string hardware_of(const std::string &device) {
  std::string dir = device;
  while (link_target_name(join(dir, "subsystem")) == "serial-base" &&
         dir != "/") {
    dir = parent_of(dir);
  }
  return dir;
}

// The driver bound to hardware (the directory hardware_of() gives), by its
// name: "" if none is.
std::string driver_of(const std::string &hardware) {
  return link_target_name(join(hardware, "driver"));
}

// The USB device (the directory with idVendor) at or above dir, if any: a
// ttyUSB sits two levels below it (port, interface), a ttyACM one.
std::optional<std::string> usb_device_of(std::string dir) {
  for (int up = 0; up < 4 && dir != "/"; ++up) {
    if (::access(join(dir, "idVendor").c_str(), F_OK) == 0) {
      return dir;
    }
    dir = parent_of(dir);
  }
  return std::nullopt;
}

// --list's short form of the advice --check words in full (access.hpp).
std::string access_hint(const std::string &root, const std::string &node) {
  const auto access = node_access(root + node, root);
  if (!access) {
    return "no access: no device node";
  }
  const AccessAdvice advice = advise(*access, true);
  switch (advice.kind) {
  case AccessAdvice::Kind::none:
    return {};
  case AccessAdvice::Kind::left_to_tty:
    return "no access: a getty or login left it to group tty";
  case AccessAdvice::Kind::log_in_again:
    return "no access: log out and in again (for group " + advice.group + ")";
  case AccessAdvice::Kind::join_group:
    return "no access: add yourself to group " + advice.group;
  case AccessAdvice::Kind::no_group:
    break;
  }
  return "no access: needs read and write access to the device node";
}

// ttyS2 before ttyS10.
bool kernel_order(const Port &a, const Port &b) {
  return ::strverscmp(a.name.c_str(), b.name.c_str()) < 0;
}

} // namespace

namespace {

// What list_ports and describe_port read once for all ports: the udev
// links by device, and a Pi's serial0 and serial1.
struct Links {
  std::map<std::string, std::string> by_id;
  std::map<std::string, std::string> by_path;
  std::vector<UartAlias> aliases;
};

Links links_under(const std::string &root) {
  return {links_by_device(root, "/dev/serial/by-id"),
          links_by_device(root, "/dev/serial/by-path"),
          uart_aliases(places_under(root))};
}

// The port of that kernel name, given the links.
std::optional<Port> port_named(const std::string &root, const std::string &name,
                               const Links &links) {
  const LockPlaces places = places_under(root);
  const std::string tty = join(root + "/sys/class/tty", name);
  const std::string device = resolved(join(tty, "device"));
  if (device.empty()) {
    return std::nullopt; // virtual consoles, ptmx, console, ttyprintk, gadgets
  }
  Port port;
  port.name = name;
  if (const std::string type = attribute(join(tty, "type")); !type.empty()) {
    const int number = std::atoi(type.c_str());
    if (number == 0) {
      return std::nullopt; // no UART answered at this address
    }
    port.uart = uart_name(number);
  }
  const std::string hardware = hardware_of(device);
  port.driver = driver_of(hardware);
  port.hardware = base_of(hardware);
  if (const auto usb = usb_device_of(hardware)) {
    port.usb_id = attribute(join(*usb, "idVendor")) + ":" +
                  attribute(join(*usb, "idProduct"));
    port.manufacturer = attribute(join(*usb, "manufacturer"));
    port.product = attribute(join(*usb, "product"));
    port.serial = attribute(join(*usb, "serial"));
  }
  const std::string node = "/dev/" + port.name;
  port.path = node;
  // An alias leads to one device, and no USB device has one: at most one
  // of them is this port's, and never with a by-id link as well.
  for (const UartAlias &alias : links.aliases) {
    if (alias.name == port.name) {
      port.path = alias.path;
    }
  }
  if (const auto id = links.by_id.find(port.name); id != links.by_id.end()) {
    port.path = id->second;
  }
  if (const auto at = links.by_path.find(port.name);
      at != links.by_path.end()) {
    port.by_path = at->second;
  }
  port.no_access = access_hint(root, node);
  // The very names the run checks, every link's among them.
  port.lock_files =
      lock_files(lock_file_names(root + node, places), root + node, places);
  port.console = is_console(port.name, root);
  return port;
}

// Each port's holders, from one walk of /proc for them all: a stranger's
// many descriptors then cost a listing at most one bounded walk.
void add_holders(const std::string &root, std::vector<Port> &ports) {
  std::vector<std::string> nodes;
  for (const Port &port : ports) {
    nodes.push_back(root + "/dev/" + port.name);
  }
  Walk walk = walk_holders(nodes, root + "/proc");
  for (std::size_t i = 0; i < ports.size(); ++i) {
    ports[i].holders = std::move(walk.holders[i]);
  }
}

} // namespace

LockPlaces places_under(const std::string &root_dir) {
  // Paths below are absolute, appended to root.
  const std::string root = root_prefix(root_dir);
  LockPlaces places;
  places.dirs = {root + "/run/lock", root + "/var/lock"};
  places.links = root + "/dev/serial";
  places.dev = root + "/dev";
  places.sys_dev_char = root + "/sys/dev/char";
  places.udev_data = root + "/run/udev/data";
  places.passwd = root + "/etc/passwd";
  places.group = root + "/etc/group";
  places.proc = root + "/proc";
  return places;
}

std::vector<Port> list_ports(const std::string &root_dir) {
  const std::string root = root_prefix(root_dir);
  const Links links = links_under(root);
  std::vector<Port> ports;
  for (const std::string &name : entries(root + "/sys/class/tty")) {
    if (auto port = port_named(root, name, links)) {
      ports.push_back(std::move(*port));
    }
  }
  std::sort(ports.begin(), ports.end(), kernel_order);
  add_holders(root, ports);
  return ports;
}

std::optional<Port> describe_port(const std::string &root_dir,
                                  const std::string &name) {
  const std::string root = root_prefix(root_dir);
  auto port = port_named(root, name, links_under(root));
  if (port) {
    std::vector<Port> one{std::move(*port)};
    add_holders(root, one);
    port = std::move(one.front());
  }
  return port;
}

std::string tty_driver(const std::string &root, const std::string &name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." ||
      name == "..") {
    return {};
  }
  const std::string device =
      resolved(root_prefix(root) + "/sys/class/tty/" + name + "/device");
  return device.empty() ? std::string{} : driver_of(hardware_of(device));
}

} // namespace serial
