#pragma once

#include "host/holders.hpp"
#include "serial/uucp_lock.hpp"

#include <optional>
#include <string>
#include <vector>

namespace serial {

// A serial device present on the machine, as sysfs and udev describe it.
struct Port {
  // What to pass as DEVICE: the by-id link, else Raspberry Pi OS's
  // /dev/serial0 or /dev/serial1 that leads to it, else /dev/NAME.
  std::string path;
  std::string name;   // the kernel's name, e.g. "ttyUSB0"
  std::string driver; // e.g. "ftdi_sio", "cdc_acm", "serial", "uart-pl011"
  // The sysfs name of the hardware the driver is bound to (the directory
  // the driver name comes from): "3f201000.serial", "00:01", the USB
  // interface "1-2:1.0" of a cdc_acm device, a USB serial port "ttyUSB0".
  std::string hardware;
  std::string uart;   // 8250 family: the UART the driver found, e.g. "16550A"
  std::string usb_id; // USB devices: "vvvv:pppp"
  std::string manufacturer;
  std::string product;
  std::string serial;
  std::string by_path; // the /dev/serial/by-path link, if any
  // Empty if the caller may open the device for reading and writing;
  // otherwise what to do about it.
  std::string no_access;
  // What holds it now: open descriptors and locks, UUCP lock files,
  // and whether the kernel console is on it (a getty there fights every
  // run for the line).
  std::vector<Holder> holders;
  std::vector<LockFile> lock_files; // under any of its names, judged
  bool console = false;
};

// The serial devices under the directory root (a fake tree in tests, "/"
// otherwise),
// sorted by kernel name. Reads sysfs, the /dev/serial links and /dev/serial0
// and serial1 (device_names.hpp's uart_aliases) only: no device is opened, as
// an open raises DTR and resets many boards. Left out: virtual consoles,
// pseudo-terminals and other ttys without a device behind them, and serial-core
// ports whose UART was not found (type 0, the phantom ttyS2 and ttyS3 of most
// PCs). A tree without sysfs gives no ports. Who holds each comes from
// root/proc, root/run/lock and root/var/lock (see holders.hpp). Group names in
// the no-access hint come from root's /etc/group. Strings are kept as the
// device gave them, less the trailing blanks, cut at a character boundary if
// longer than 255 bytes.
[[nodiscard]] std::vector<Port> list_ports(const std::string &root);

// The port of kernel name (e.g. "ttyUSB0") as list_ports describes it, or
// nothing if list_ports would leave it out.
[[nodiscard]] std::optional<Port> describe_port(const std::string &root,
                                                const std::string &name);

// The name of the driver behind the tty NAME under root ("/", or a fake
// tree in tests), as sysfs gives it and list_ports() shows it: the driver
// of /sys/class/tty/NAME/device, or of the hardware above serial-core's own
// port devices (Linux 6.5 and later). "" for a tty without a device (a
// pseudo-terminal, a virtual console), a device without a driver, and a
// name that is no plain file name. Reads sysfs only.
[[nodiscard]] std::string tty_driver(const std::string &root,
                                     const std::string &name);

// The places of lock files, device names, accounts and processes under the
// directory root ("/" for the machine's own).
[[nodiscard]] LockPlaces places_under(const std::string &root);

} // namespace serial
