#include "serial/ports.hpp"

#include "serial/fd.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <dirent.h>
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

// Plain POSIX calls and strings rather than std::filesystem: the release
// is static, and std::filesystem would double its size and add a third to
// the memory every run touches, listing or not.

std::string join(const std::string &dir, const std::string &name) {
  return dir.ends_with('/') ? dir + name : dir + '/' + name;
}

std::string parent_of(const std::string &path) {
  const auto slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  return path.substr(path.find_last_of('/') + 1);
}

// The names in dir, without "." and "..": none if it cannot be read.
std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  DIR *stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    return names;
  }
  while (const dirent *entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(stream);
  return names;
}

// The first line of a sysfs attribute, or "" if there is none. Plain
// read(2), not a stream: the release stays free of iostreams, whose
// start-up cost every run would pay.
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
  line.erase(std::min(line.find('\n'), line.size()));
  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }
  return line;
}

std::string link_target_name(const std::string &link) {
  std::array<char, 4096> target{};
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) == target.size()) {
    return {};
  }
  return base_of({target.data(), static_cast<std::size_t>(length)});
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

std::string access_hint(const std::string &node) {
  if (::access(node.c_str(), R_OK | W_OK) == 0) {
    return {};
  }
  struct stat status {};
  if (::stat(node.c_str(), &status) != 0) {
    return "no access: no device node";
  }
  if ((status.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)) {
    if (const group *owner = ::getgrgid(status.st_gid); owner != nullptr) {
      return std::string{"no access: add yourself to group "} + owner->gr_name;
    }
  }
  return "no access: needs read and write access to the device node";
}

// ttyS2 before ttyS10.
bool kernel_order(const Port &a, const Port &b) {
  const auto split = [](const std::string &name) {
    const auto digits = name.find_last_not_of("0123456789") + 1;
    const std::string number = name.substr(digits);
    return std::pair{name.substr(0, digits),
                     number.empty() ? -1L
                                    : std::strtol(number.c_str(), nullptr, 10)};
  };
  return split(a.name) < split(b.name);
}

} // namespace

std::vector<Port> list_ports(const std::string &root_dir) {
  // Paths below are absolute, appended to root: "" for the real tree.
  const std::string root = root_dir.ends_with('/')
                               ? root_dir.substr(0, root_dir.size() - 1)
                               : root_dir;
  const auto by_id = links_by_device(root, "/dev/serial/by-id");
  const auto by_path = links_by_device(root, "/dev/serial/by-path");
  std::vector<Port> ports;
  const std::string class_dir = root + "/sys/class/tty";
  for (const std::string &name : entries(class_dir)) {
    const std::string tty = join(class_dir, name);
    std::array<char, PATH_MAX> resolved{};
    if (::realpath(join(tty, "device").c_str(), resolved.data()) == nullptr) {
      continue; // virtual consoles, ptmx, console, ttyprintk, gadgets
    }
    const std::string device = resolved.data();
    Port port;
    port.name = name;
    if (const std::string type = attribute(join(tty, "type")); !type.empty()) {
      const int number = std::atoi(type.c_str());
      if (number == 0) {
        continue; // no UART answered at this address
      }
      port.uart = uart_name(number);
    }
    const std::string hardware = hardware_of(device);
    port.driver = link_target_name(join(hardware, "driver"));
    if (const auto usb = usb_device_of(hardware)) {
      port.usb_id = attribute(join(*usb, "idVendor")) + ":" +
                    attribute(join(*usb, "idProduct"));
      port.manufacturer = attribute(join(*usb, "manufacturer"));
      port.product = attribute(join(*usb, "product"));
      port.serial = attribute(join(*usb, "serial"));
    }
    const std::string node = "/dev/" + port.name;
    const auto id = by_id.find(port.name);
    port.path = id != by_id.end() ? id->second : node;
    if (const auto at = by_path.find(port.name); at != by_path.end()) {
      port.by_path = at->second;
    }
    port.no_access = access_hint(root + node);
    port.holders = holders_of(root + node, root + "/proc");
    port.lock_file = lock_file_owner({node, port.path, port.by_path},
                                     {root + "/run/lock", root + "/var/lock"},
                                     root + "/proc");
    port.console = is_console(port.name, root);
    ports.push_back(std::move(port));
  }
  std::sort(ports.begin(), ports.end(), kernel_order);
  return ports;
}

std::string format(const Port &port) {
  std::string holders;
  for (const Holder &holder : port.holders) {
    holders += holders.empty() ? "in use by " : ", ";
    holders += holder_text(holder);
  }
  const std::string lock_file =
      port.lock_file ? "lock file of " + holder_text(port.lock_file->holder)
                     : "";
  const std::array<std::string, 12> columns{
      port.path,   port.name,         port.driver,
      port.usb_id, port.manufacturer, port.product,
      port.serial, port.uart,         port.no_access,
      holders,     lock_file,         port.console ? "console" : ""};
  std::string line;
  for (const std::string &column : columns) {
    if (!line.empty()) {
      line += '\t';
    }
    line += column.empty() ? "-" : column;
  }
  return line;
}

} // namespace serial
