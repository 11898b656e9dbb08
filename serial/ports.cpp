#include "serial/ports.hpp"

#include "serial/fd.hpp"
#include "serial/paths.hpp"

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
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace serial {
namespace {

// Plain POSIX calls and strings rather than std::filesystem: the release
// is static, and std::filesystem would double its size and add a third to
// the memory every run touches, listing or not.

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

// How many bytes the UTF-8 character that lead starts takes, or 0 if lead
// starts none.
constexpr std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) {
    return 1;
  }
  if ((lead & 0xe0) == 0xc0) {
    return 2;
  }
  if ((lead & 0xf0) == 0xe0) {
    return 3;
  }
  return (lead & 0xf8) == 0xf0 ? 4 : 0;
}

// The length of the well-formed UTF-8 character at the start of text
// (neither overlong nor a surrogate nor beyond U+10FFFF), or 0.
std::size_t character_at(std::string_view text) {
  const std::size_t length = utf8_length(byte_at(text, 0));
  if (length <= 1 || text.size() < length) {
    return length == 1 ? 1 : 0;
  }
  constexpr std::array<char32_t, 5> least{0, 0, 0x80, 0x800, 0x10000};
  char32_t code = byte_at(text, 0) & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte_at(text, i) & 0xc0) != 0x80) {
      return 0;
    }
    code = (code << 6) | (byte_at(text, i) & 0x3f);
  }
  const bool surrogate = code >= 0xd800 && code <= 0xdfff;
  return code < least[length] || code > 0x10ffff || surrogate ? 0 : length;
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

// The first line of a sysfs attribute, or "" if there is none. Plain
// read(2), not a stream: the release stays free of iostreams, whose
// start-up cost every run would pay. Only the newline sysfs ends the value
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
  if (line.ends_with('\n')) {
    line.pop_back();
  } else if (line.size() == buffer.size()) {
    drop_cut_character(line);
  }
  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }
  return line;
}

// text with what could act on a terminal or split a column shown as
// escapes: C0 and C1 controls and DEL as \xHH (tab and newline as \t and
// \n), bytes that are not well-formed UTF-8 as \xHH, and the backslash
// itself as \\, so that every escape reads one way only.
std::string escaped(std::string_view text) {
  std::string shown;
  const auto hex = [&shown](unsigned char byte) {
    constexpr std::string_view digits = "0123456789abcdef";
    shown += "\\x";
    shown += digits[byte >> 4];
    shown += digits[byte & 0xf];
  };
  while (!text.empty()) {
    const unsigned char byte = byte_at(text, 0);
    const std::size_t length = character_at(text);
    if (length == 1) {
      if (byte == '\\') {
        shown += "\\\\";
      } else if (byte == '\t') {
        shown += "\\t";
      } else if (byte == '\n') {
        shown += "\\n";
      } else if (byte < 0x20 || byte == 0x7f) {
        hex(byte);
      } else {
        shown += static_cast<char>(byte);
      }
    } else if (length == 0 || (byte == 0xc2 && byte_at(text, 1) < 0xa0)) {
      // Not UTF-8, or U+0080 to U+009F: the C1 controls (U+009B is a CSI).
      for (std::size_t i = 0; i < std::max<std::size_t>(length, 1); ++i) {
        hex(byte_at(text, i));
      }
    } else {
      shown += text.substr(0, length);
    }
    text.remove_prefix(std::max<std::size_t>(length, 1));
  }
  return shown;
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

// The driver bound to hardware (the directory hardware_of() gives), by its
// name: "" if none is.
std::string driver_of(const std::string &hardware) {
  return link_target_name(join(hardware, "driver"));
}

// root without a trailing '/', so that absolute paths can be appended: ""
// for the real tree.
std::string prefix_of(const std::string &root) {
  return root.ends_with('/') ? root.substr(0, root.size() - 1) : root;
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

// The name of group gid in root's /etc/group, or its number if the file
// has none. Read directly rather than through NSS (getgrgid), which would
// load the host's NSS modules (LDAP, sssd) into the static release.
std::string group_name(const std::string &root, gid_t gid) {
  std::FILE *file = std::fopen((root + "/etc/group").c_str(), "re");
  if (file == nullptr) {
    return std::to_string(gid);
  }
  std::string name = std::to_string(gid);
  while (const group *entry = ::fgetgrent(file)) {
    if (entry->gr_gid == gid) {
      name = entry->gr_name;
      break;
    }
  }
  std::fclose(file);
  return name;
}

std::string access_hint(const std::string &root, const std::string &node) {
  const std::string path = root + node;
  if (::access(path.c_str(), R_OK | W_OK) == 0) {
    return {};
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return "no access: no device node";
  }
  if ((status.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)) {
    return "no access: add yourself to group " +
           group_name(root, status.st_gid);
  }
  return "no access: needs read and write access to the device node";
}

// ttyS2 before ttyS10.
bool kernel_order(const Port &a, const Port &b) {
  return ::strverscmp(a.name.c_str(), b.name.c_str()) < 0;
}

} // namespace

std::vector<Port> list_ports(const std::string &root_dir) {
  // Paths below are absolute, appended to root.
  const std::string root = prefix_of(root_dir);
  const auto by_id = links_by_device(root, "/dev/serial/by-id");
  const auto by_path = links_by_device(root, "/dev/serial/by-path");
  std::vector<Port> ports;
  const std::string class_dir = root + "/sys/class/tty";
  for (const std::string &name : entries(class_dir)) {
    const std::string tty = join(class_dir, name);
    const std::string device = resolved(join(tty, "device"));
    if (device.empty()) {
      continue; // virtual consoles, ptmx, console, ttyprintk, gadgets
    }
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
    port.driver = driver_of(hardware);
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
    port.no_access = access_hint(root, node);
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

std::string tty_driver(const std::string &root, const std::string &name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." ||
      name == "..") {
    return {};
  }
  const std::string device =
      resolved(prefix_of(root) + "/sys/class/tty/" + name + "/device");
  return device.empty() ? std::string{} : driver_of(hardware_of(device));
}

std::string tty_name(const std::string &root, dev_t device) {
  const std::string node = prefix_of(root) + "/sys/dev/char/" +
                           std::to_string(major(device)) + ":" +
                           std::to_string(minor(device));
  // The class's own link, not the device's: only ttys have one there.
  const std::string tty = resolved(node);
  if (tty.empty() || link_target_name(join(tty, "subsystem")) != "tty") {
    return {};
  }
  return base_of(tty);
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
    line += column.empty() ? "-" : escaped(column);
  }
  return line;
}

} // namespace serial
