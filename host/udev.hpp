#pragma once

#include <map>
#include <string>
#include <sys/types.h>

// What udev knows of a device and what its rules would do with it, read
// from its database and rule files under root, never by asking udevd.
namespace serial {

// The properties (E: lines) udev recorded for the character device of that
// number in root/run/udev/data/cMAJ:MIN; none if it has no entry.
[[nodiscard]] std::map<std::string, std::string>
udev_properties(const std::string &root, dev_t number);

// The first rule in a brltty rules file (a name with "brltty" in it under
// root's /etc, /run, /usr/lib or /lib udev/rules.d, a name found in an
// earlier of these hiding the later ones, as udev reads them) that matches the
// USB device vvvv:pppp, as "FILE:LINE", or "" if none does. A rule matches by
// ENV{PRODUCT}=="v/p/..." (hex without leading zeros, as the kernel writes
// it) or by ATTRS{idVendor} and ATTRS{idProduct} on one line.
[[nodiscard]] std::string brltty_rule(const std::string &root,
                                      const std::string &usb_id);

} // namespace serial
