// A udev database record's S: lines, which name a device's symlinks: each
// becomes a lock file name, so none may lead outside /dev.
#include "fuzz.hpp"
#include "host/device_names.hpp"

#include <algorithm>
#include <sys/sysmacros.h>

namespace {

// Whether a name under /dev stays there: relative, no NUL, and no empty,
// "." or ".." component.
bool stays_in_dev(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != name.npos) {
    return false;
  }
  for (std::size_t at = 0; at <= name.size();) {
    const auto end = std::min(name.find('/', at), name.size());
    const std::string_view part = name.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") {
      return false;
    }
    at = end + 1;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string_view text = fuzz::input(data, size);
  static const fuzz::Tree tree;
  tree.write("run/udev/data/c188:0", text);
  serial::LockPlaces places;
  places.dev = tree.path("dev");
  places.sys_dev_char = tree.path("sys/dev/char");
  places.udev_data = tree.path("run/udev/data");
  const auto names = serial::device_names(::makedev(188, 0), places);

  // Each S: line that stays in /dev, once, in the record's order (the
  // tree has no sysfs link and no serial0 or serial1).
  std::vector<std::string> expected;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("S:") && stays_in_dev(line.substr(2))) {
      const std::string name = "/dev/" + std::string{line.substr(2)};
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
        expected.push_back(name);
      }
    }
  }
  fuzz::require(names == expected,
                "device_names gives each S: link under /dev once", text);
  for (const std::string &name : names) {
    fuzz::require(name.starts_with("/dev/") &&
                      stays_in_dev(std::string_view{name}.substr(5)),
                  "every name stays under /dev", name);
  }
  return 0;
}
