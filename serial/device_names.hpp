#pragma once

#include "serial/places.hpp"

#include <string>
#include <sys/types.h>
#include <vector>

// The names a character device goes by, found from its number rather than
// from the path a caller happened to use: a udev symlink such as
// /dev/serial0, a node bound into a sandbox, and the kernel's own node all
// lead to the same answer.
namespace serial {

// The kernel's name of the device ("ttyS1", from the link
// places.sys_dev_char/MAJ:MIN), or "" for a number sysfs does not know,
// such as a pseudo-terminal's, or a name that could lead outside /dev.
[[nodiscard]] std::string kernel_name(dev_t device, const LockPlaces &places);

// Paths under /dev: the node of the device's kernel name (from the link
// places.sys_dev_char/MAJ:MIN), then each symlink udev made for it (the
// "S:" lines of places.udev_data/cMAJ:MIN), then /dev/serial0 or
// /dev/serial1 where that link under places.dev leads to the device (the
// link is the name, udev's database or not), without repeats. Nothing for
// a number none of them knows, such as a pseudo-terminal's.
[[nodiscard]] std::vector<std::string> device_names(dev_t device,
                                                    const LockPlaces &places);

// Raspberry Pi OS's names for a Pi's two UARTs, which its udev rule makes:
// /dev/serial0 for the one it takes for the primary (on GPIO 14 and 15, but
// on a Pi 5 the debug connector's), /dev/serial1 for the other.
struct UartAlias {
  std::string path; // "/dev/serial0", as the system names it
  dev_t number = 0; // the character device it leads to
  std::string name; // that device's kernel name, "" if sysfs does not know
};

// serial0, then serial1, as places.dev has them: only those that lead to
// a character device.
[[nodiscard]] std::vector<UartAlias> uart_aliases(const LockPlaces &places);

} // namespace serial
