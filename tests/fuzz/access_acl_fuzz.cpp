// The system.posix_acl_access value, which the node's owner sets: a
// little-endian version 2 header, then 8 bytes an entry (tag, permissions,
// ID). Held to a reading of that layout written here.
#include "fuzz.hpp"
#include "host/access.hpp"

namespace {

// Sums the bytes lowest first: 02 00 00 00 gives 2, and 01 02 gives 0x201. The calls here pass at
// most four bytes, so the shift stays below the width of unsigned.
unsigned little(std::string_view bytes) {
  unsigned value = 0;
  unsigned shift = 0;
  for (const char c : bytes) {
    // Through unsigned char first, or a byte such as 0xff could widen as a negative char and set
    // every higher bit.
    value |= static_cast<unsigned>(static_cast<unsigned char>(c)) << shift;
    shift += 8;
  }
  return value;
}

// No value means the whole text is refused; a bare four-byte header is accepted and gives an empty
// list.
std::optional<std::vector<serial::AclEntry>> expected(std::string_view value) {
  using Tag = serial::AclEntry::Tag;
  // The length test comes first because size() - 4 would wrap on a shorter value. Lengths 4, 12
  // and 20 pass; 13 does not.
  if (value.size() < 4 || (value.size() - 4) % 8 != 0 ||
      little(value.substr(0, 4)) != 2) {
    return std::nullopt;
  }
  std::vector<serial::AclEntry> entries;
  for (std::size_t at = 4; at < value.size(); at += 8) {
    serial::AclEntry entry;
    switch (little(value.substr(at, 2))) {
    case 1:
      entry.tag = Tag::owner;
      break;
    case 2:
      entry.tag = Tag::user;
      break;
    case 4:
      entry.tag = Tag::owning_group;
      break;
    case 8:
      entry.tag = Tag::group;
      break;
    case 16:
      entry.tag = Tag::mask;
      break;
    case 32:
      entry.tag = Tag::other;
      break;
    default:
      return std::nullopt;
    }
    // Higher permission bits are dropped, not refused: 0x000f reads as 7.
    entry.perm = little(value.substr(at + 2, 2)) & 7;
    entry.id = little(value.substr(at + 4, 4));
    entries.push_back(entry);
  }
  return entries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string_view value = fuzz::input(data, size);
  const auto entries = serial::parse_acl(value);
  const auto wanted = expected(value);
  fuzz::require(entries.has_value() == wanted.has_value(),
                "parse_acl reads version 2 values of whole entries only",
                value);
  if (!entries) {
    return 0;
  }
  // Both sides are known to hold a value by now, and equal sizes let one index serve both lists
  // below.
  fuzz::require(entries->size() == wanted->size(), "every entry is read",
                value);
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const serial::AclEntry &got = (*entries)[i];
    const serial::AclEntry &want = (*wanted)[i];
    fuzz::require(got.tag == want.tag && got.perm == want.perm &&
                      got.id == want.id,
                  "each entry's tag, permissions and ID", value);
    fuzz::require(got.perm <= 7, "permissions are three bits", value);
  }
  return 0;
}
