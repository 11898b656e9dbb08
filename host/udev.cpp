/*
 * Looks up what udev keeps on disk beneath a given root: the properties recorded for a device
 * number, and the first line of a brltty rules file that names a given USB ID. Both lookups walk a
 * file's text line by line through offsets. The rule search lowercases the ID once and the matcher
 * lowercases each line, so the two compare without regard to case.
 */
#include "host/udev.hpp"

#include "util/paths.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <sys/sysmacros.h>

namespace serial {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return text;
}

// "0403" as the kernel's PRODUCT writes it: "403".
std::string without_leading_zeros(const std::string &hex) {
  const auto first = hex.find_first_not_of('0');
  // "0000" has no other digit and gives "0", not an empty string.
  return first == std::string::npos ? "0" : hex.substr(first);
}

bool line_matches(std::string_view line, const std::string &vendor,
                  const std::string &product) {
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos || line[first] == '#') {
    return false;
  }
  // The patterns below are in lower case to fit this, and vendor and product must come in lower
  // case too.
  const std::string text = lower(std::string{line});
  // For 0403 and 6001 this is env{product}=="403/6001/, where the last slash keeps out longer
  // product numbers that start the same.
  const std::string by_product = "env{product}==\"" +
                                 without_leading_zeros(vendor) + "/" +
                                 without_leading_zeros(product) + "/";
  return text.find(by_product) != std::string::npos ||
         (text.find("attrs{idvendor}==\"" + vendor + "\"") !=
              std::string::npos &&
          text.find("attrs{idproduct}==\"" + product + "\"") !=
              std::string::npos);
}

} // namespace

std::map<std::string, std::string> udev_properties(const std::string &root,
                                                   dev_t number) {
  std::map<std::string, std::string> properties;
  const std::string text =
      small_file(root + "/run/udev/data/c" + device_number_text(number));
  std::size_t at = 0;
  while (at < text.size()) {
    // A last line without a newline ends at the text's size; at then passes it and the loop stops.
    const auto end = std::min(text.find('\n', at), text.size());
    const std::string_view line{text.data() + at, end - at};
    at = end + 1;
    const auto equals = line.find('=');
    if (line.starts_with("E:") && equals != std::string_view::npos) {
      // "E:A=b=c" gives key A with value b=c, and a key that appears twice keeps its first value.
      properties.emplace(line.substr(2, equals - 2), line.substr(equals + 1));
    }
  }
  return properties;
}

std::string brltty_rule(const std::string &root, const std::string &usb_id) {
  const auto colon = usb_id.find(':');
  if (colon == std::string::npos) {
    return {};
  }
  const std::string vendor = lower(usb_id.substr(0, colon));
  const std::string product = lower(usb_id.substr(colon + 1));
  // udev reads a file of a given name from the first of these directories
  // that has one: a copy in /etc (or a link to /dev/null there, which is
  // how an administrator turns a rule off) hides the package's.
  std::vector<std::string> seen;
  for (const char *dir : {"/etc/udev/rules.d", "/run/udev/rules.d",
                          "/usr/lib/udev/rules.d", "/lib/udev/rules.d"}) {
    std::vector<std::string> names = entries(root + dir);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
      if (name.find("brltty") == std::string::npos ||
          !name.ends_with(".rules") ||
          std::find(seen.begin(), seen.end(), name) != seen.end()) {
        continue;
      }
      // Noted before the text is looked at, so that a file which is empty or has no match still
      // hides its namesakes in later directories.
      seen.push_back(name);
      const std::string file = join(root + dir, name);
      const std::string text = small_file(file, 1 << 20);
      std::size_t at = 0;
      // Blank and comment lines count too, so number is the line's place in the file, from 1.
      for (int number = 1; at < text.size(); ++number) {
        const auto end = std::min(text.find('\n', at), text.size());
        if (line_matches({text.data() + at, end - at}, vendor, product)) {
          return std::string{dir} + "/" + name + ":" + std::to_string(number);
        }
        at = end + 1;
      }
    }
  }
  return {};
}

} // namespace serial
