#include "serial/ports.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <map>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace serial {
namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute, or "" if there is none.
std::string attribute(const fs::path &file) {
  std::ifstream in{file};
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) {
    line.pop_back();
  }
  return line;
}

std::string link_target_name(const fs::path &link) {
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  return error ? std::string{} : target.filename().string();
}

// Each link in dir, by the kernel name of the device it points to.
std::map<std::string, std::string> links_by_device(const fs::path &root,
                                                   const fs::path &dir) {
  std::map<std::string, std::string> links;
  std::error_code error;
  for (const auto &entry :
       fs::directory_iterator{root / dir.relative_path(), error}) {
    const std::string device = link_target_name(entry.path());
    if (!device.empty()) {
      // The smallest name wins, so that the listing does not depend on
      // the directory's order.
      const std::string shown = (dir / entry.path().filename()).string();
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
fs::path hardware_of(const fs::path &device) {
  fs::path dir = device;
  while (link_target_name(dir / "subsystem") == "serial-base" &&
         dir.has_parent_path() && dir.parent_path() != dir) {
    dir = dir.parent_path();
  }
  return dir;
}

// The USB device (the directory with idVendor) at or above dir, if any: a
// ttyUSB sits two levels below it (port, interface), a ttyACM one.
std::optional<fs::path> usb_device_of(fs::path dir) {
  for (int up = 0; up < 4 && dir.has_relative_path(); ++up) {
    if (fs::exists(dir / "idVendor")) {
      return dir;
    }
    dir = dir.parent_path();
  }
  return std::nullopt;
}

std::string access_hint(const fs::path &node) {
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

std::vector<Port> list_ports(const fs::path &root) {
  const auto by_id = links_by_device(root, "/dev/serial/by-id");
  const auto by_path = links_by_device(root, "/dev/serial/by-path");
  std::vector<Port> ports;
  std::error_code error;
  for (const auto &entry :
       fs::directory_iterator{root / "sys/class/tty", error}) {
    const fs::path tty = entry.path();
    std::error_code no_device;
    const fs::path device = fs::canonical(tty / "device", no_device);
    if (no_device) {
      continue; // virtual consoles, ptmx, console, ttyprintk, gadgets
    }
    Port port;
    port.name = tty.filename().string();
    if (const std::string type = attribute(tty / "type"); !type.empty()) {
      const int number = std::atoi(type.c_str());
      if (number == 0) {
        continue; // no UART answered at this address
      }
      port.uart = uart_name(number);
    }
    const fs::path hardware = hardware_of(device);
    port.driver = link_target_name(hardware / "driver");
    if (const auto usb = usb_device_of(hardware)) {
      port.usb_id =
          attribute(*usb / "idVendor") + ":" + attribute(*usb / "idProduct");
      port.manufacturer = attribute(*usb / "manufacturer");
      port.product = attribute(*usb / "product");
      port.serial = attribute(*usb / "serial");
    }
    const std::string node = "/dev/" + port.name;
    const auto id = by_id.find(port.name);
    port.path = id != by_id.end() ? id->second : node;
    if (const auto at = by_path.find(port.name); at != by_path.end()) {
      port.by_path = at->second;
    }
    port.no_access = access_hint(root / node.substr(1));
    ports.push_back(std::move(port));
  }
  std::sort(ports.begin(), ports.end(), kernel_order);
  return ports;
}

std::string format(const Port &port) {
  std::string line = port.path + '\t' + port.name + '\t' + port.driver;
  const auto field = [&line](const std::string &text) {
    if (!text.empty()) {
      line += '\t';
      line += text;
    }
  };
  if (!port.usb_id.empty()) {
    line += '\t' + port.usb_id;
    for (const auto *text : {&port.manufacturer, &port.product, &port.serial}) {
      // Kept in place even when empty, so that each has its column.
      line += '\t';
      line += text->empty() ? "-" : *text;
    }
  }
  field(port.uart);
  field(port.no_access);
  return line;
}

} // namespace serial
