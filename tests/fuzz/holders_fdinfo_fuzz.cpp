// /proc/PID/fdinfo/N: which descriptors count as holding a line. Its
// flags:, mnt_id: and ino: lines must each come once, whole (ended by a
// newline), "KEY:\tVALUE" with nothing but digits of the value's base that
// fit its field; a doubled line, even after a bad one, makes no answer.
#include "fuzz.hpp"
#include "host/holders.hpp"

#include <array>
#include <climits>

namespace {

// value as digits of base alone, below limit.
bool number(std::string_view value, unsigned base, unsigned long long limit,
            unsigned long long &out) {
  out = 0;
  if (value.empty()) {
    return false;
  }
  for (const char c : value) {
    if (c < '0' || c >= static_cast<char>('0' + base)) {
      return false;
    }
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (out > (limit - digit) / base) {
      return false;
    }
    out = out * base + digit;
  }
  return true;
}

std::optional<serial::Descriptor> expected(std::string_view text) {
  std::array<int, 3> seen{};
  std::array<bool, 3> good{};
  serial::Descriptor found;
  for (std::size_t at = 0;;) {
    const auto end = text.find('\n', at);
    if (end == text.npos) {
      break;
    }
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const auto colon = line.find(":\t");
    if (colon == line.npos) {
      continue;
    }
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    unsigned long long n = 0;
    if (key == "flags") {
      ++seen[0];
      good[0] = value.starts_with('0') && number(value, 8, UINT_MAX, n);
      found.flags = static_cast<unsigned>(n);
    } else if (key == "mnt_id") {
      ++seen[1];
      good[1] = number(value, 10, INT_MAX, n);
      found.mount = static_cast<int>(n);
    } else if (key == "ino") {
      ++seen[2];
      good[2] = number(value, 10, ULLONG_MAX, n);
      found.inode = n;
    }
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] != 1 || !good[i]) {
      return std::nullopt;
    }
  }
  return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string_view text = fuzz::input(data, size);
  const auto descriptor = serial::parse_fdinfo(text);
  const auto wanted = expected(text);
  fuzz::require(descriptor.has_value() == wanted.has_value(),
                "parse_fdinfo reads the fdinfo form, each line once", text);
  if (descriptor) {
    fuzz::require(descriptor->flags == wanted->flags &&
                      descriptor->mount == wanted->mount &&
                      descriptor->inode == wanted->inode,
                  "parse_fdinfo gives the flags, mount and inode", text);
  }
  return 0;
}
