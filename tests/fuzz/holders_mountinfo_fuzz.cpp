// /proc/PID/mountinfo, whose mount points and sources a user's mounts
// (FUSE) choose, within the kernel's escaping of blanks: "ID PARENT
// MAJ:MIN ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE OPTIONS". A line that
// is not whole or not of that form is left out.
#include "fuzz.hpp"
#include "host/holders.hpp"

#include <algorithm>
#include <climits>
#include <sys/sysmacros.h>

namespace {

bool whole(std::string_view text, unsigned long long limit,
           unsigned long long &value) {
  return fuzz::decimal(text, limit + 1, value);
}

// The mount point as the kernel's escapes mean it: a backslash and three
// octal digits stand for one byte; any other backslash is itself.
std::string unescaped(std::string_view field) {
  std::string text;
  for (std::size_t at = 0; at < field.size();) {
    const bool escape = field.size() - at >= 4 && field[at] == '\\' &&
                        field.substr(at + 1, 3).find_first_not_of("01234567") ==
                            std::string_view::npos;
    if (escape) {
      text +=
          static_cast<char>((field[at + 1] - '0') * 64 +
                            (field[at + 2] - '0') * 8 + (field[at + 3] - '0'));
      at += 4;
    } else {
      text += field[at++];
    }
  }
  return text;
}

std::vector<serial::Mount> expected(std::string_view text) {
  std::vector<serial::Mount> mounts;
  for (std::size_t at = 0;;) {
    const auto end = text.find('\n', at);
    if (end == text.npos) {
      break;
    }
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    std::vector<std::string_view> fields;
    std::size_t from = 0;
    for (auto blank = line.find(' '); blank != line.npos;
         blank = line.find(' ', from)) {
      fields.push_back(line.substr(from, blank - from));
      from = blank + 1;
    }
    fields.push_back(line.substr(from));
    if (std::any_of(fields.begin(), fields.end(),
                    [](std::string_view f) { return f.empty(); })) {
      continue;
    }
    // The separator: the first "-" from the seventh field on, with the
    // type, source and options after it.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") {
      ++dash;
    }
    if (dash + 4 > fields.size()) {
      continue;
    }
    const std::string_view number = fields[2];
    const auto colon = number.find(':');
    unsigned long long id = 0;
    unsigned long long major_number = 0;
    unsigned long long minor_number = 0;
    if (colon == number.npos || !whole(fields[0], INT_MAX, id) ||
        !whole(number.substr(0, colon), UINT_MAX, major_number) ||
        !whole(number.substr(colon + 1), UINT_MAX, minor_number)) {
      continue;
    }
    mounts.push_back({static_cast<int>(id),
                      ::makedev(static_cast<unsigned>(major_number),
                                static_cast<unsigned>(minor_number)),
                      std::string{fields[dash + 1]}, unescaped(fields[4])});
  }
  return mounts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string_view text = fuzz::input(data, size);
  const auto mounts = serial::parse_mountinfo(text);
  const auto wanted = expected(text);
  fuzz::require(mounts.size() == wanted.size(),
                "parse_mountinfo keeps each whole line of the form", text);
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    fuzz::require(
        mounts[i].id == wanted[i].id && mounts[i].device == wanted[i].device &&
            mounts[i].type == wanted[i].type &&
            mounts[i].point == wanted[i].point,
        "parse_mountinfo gives each mount's ID, device, type and point", text);
    fuzz::require(!mounts[i].type.empty() &&
                      mounts[i].type.find_first_of(" \n") == std::string::npos,
                  "a type is one field", mounts[i].type);
  }
  return 0;
}
