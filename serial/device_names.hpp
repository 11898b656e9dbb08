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
// "S:" lines of places.udev_data/cMAJ:MIN), without repeats. Nothing for a
// number neither knows, such as a pseudo-terminal's.
[[nodiscard]] std::vector<std::string> device_names(dev_t device,
                                                    const LockPlaces &places);

} // namespace serial
