#pragma once

#include <string>
#include <vector>

namespace serial {

// Where lock files are looked for and made, and where a device's other
// names are found. A parameter so that tests can point it elsewhere; the
// tool always uses the defaults.
struct LockPlaces {
  // Each directory reached more than once (Debian's /var/lock links to
  // /run/lock) counts once; a missing one is skipped.
  std::vector<std::string> dirs{"/run/lock", "/var/lock"};
  // udev's stable names: its by-id and by-path links are the device's
  // names too, as serial_by-id_LINK and serial_by-path_LINK.
  std::string links = "/dev/serial";
  // The device nodes, and Raspberry Pi OS's links to its two UARTs there,
  // serial0 and serial1 (device_names.hpp).
  std::string dev = "/dev";
  // The kernel's name of a character device, from its number.
  std::string sys_dev_char = "/sys/dev/char";
  // udev's database: every symlink udev made for a device, by its number.
  std::string udev_data = "/run/udev/data";
  // Who may use the line: the owner of a lock file is judged by these.
  std::string passwd = "/etc/passwd";
  std::string group = "/etc/group";
  // Live processes, and which of them hold the device open.
  std::string proc = "/proc";
};

} // namespace serial
