// udev's database record and rule lines, as a stranger to udev (a device's
// strings, a package's rule file) may shape them. The input's first line is
// the USB id asked about ("0403:6001"), the rest is written both as the
// record of device 188:0 and as a brltty rules file.
#include "fuzz.hpp"
#include "host/udev.hpp"

#include <sys/sysmacros.h>

namespace {

std::string lower(std::string_view text) {
  std::string out{text};
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string unpadded(const std::string &hex) {
  const auto first = hex.find_first_not_of('0');
  return first == std::string::npos ? "0" : hex.substr(first);
}

// Whether a rule line names the device: not a comment, and either
// ENV{PRODUCT}=="v/p/ with the kernel's unpadded hex, or both ATTRS ids.
bool names_device(std::string_view line, const std::string &vendor,
                  const std::string &product) {
  const auto first = line.find_first_not_of(" \t");
  if (first == line.npos || line[first] == '#') {
    return false;
  }
  const std::string text = lower(line);
  return text.find("env{product}==\"" + unpadded(vendor) + "/" +
                   unpadded(product) + "/") != text.npos ||
         (text.find("attrs{idvendor}==\"" + vendor + "\"") != text.npos &&
          text.find("attrs{idproduct}==\"" + product + "\"") != text.npos);
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> found;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    found.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string_view text = fuzz::input(data, size);
  const auto newline = text.find('\n');
  const std::string usb_id{text.substr(0, std::min(newline, text.size()))};
  const std::string_view body =
      newline == text.npos ? std::string_view{} : text.substr(newline + 1);
  static const fuzz::Tree tree;
  tree.write("run/udev/data/c188:0", body);
  tree.write("lib/udev/rules.d/85-brltty.rules", body);

  // The E: lines, each key up to its first '=': a later line with the same
  // key does not replace the first.
  const auto properties =
      serial::udev_properties(tree.root(), ::makedev(188, 0));
  std::map<std::string, std::string> expected;
  for (const std::string_view line : lines(body)) {
    const auto equals = line.find('=');
    if (line.starts_with("E:") && equals != line.npos) {
      expected.emplace(line.substr(2, equals - 2), line.substr(equals + 1));
    }
  }
  fuzz::require(properties == expected,
                "udev_properties gives each E: line's key and value", body);

  // The first line that names the device, by its number, or none.
  const std::string found = serial::brltty_rule(tree.root(), usb_id);
  std::string wanted;
  if (const auto colon = usb_id.find(':'); colon != usb_id.npos) {
    const std::string vendor = lower(usb_id.substr(0, colon));
    const std::string product = lower(usb_id.substr(colon + 1));
    const auto all = lines(body);
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (names_device(all[i], vendor, product)) {
        wanted = "/lib/udev/rules.d/85-brltty.rules:" + std::to_string(i + 1);
        break;
      }
    }
  }
  fuzz::require(found == wanted,
                "brltty_rule names the first line that matches the device",
                found + " against " + wanted);
  return 0;
}
