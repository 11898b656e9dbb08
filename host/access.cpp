/*
 * Works out whether this process may read and write a device node and which groups would let it.
 * node_access gathers the facts: stat and the ACL from the node, names and memberships from the
 * passwd and group files under a root, and the process's own IDs from the kernel. advise then
 * chooses one answer from that record alone, without touching the system again. The account files
 * are parsed afresh on each call and nothing is kept between calls, so a later call sees edits
 * made to them.
 */
#include "host/access.hpp"

#include "util/paths.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace serial {
namespace {

// Read (4) plus write (2): a group counts as granting only when both bits are left after the mask.
constexpr unsigned read_write_bits = 6;

// Goes from the last byte to the first, so the first ends up lowest: 02 00 00 00 gives 2. The cast
// to unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher bits.
// Callers pass two or four bytes, which fit in the result.
unsigned little_endian(std::string_view bytes) {
  unsigned value = 0;
  for (std::size_t i = bytes.size(); i > 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i - 1]);
  }
  return value;
}

} // namespace

// The first entry with the UID wins. A file that cannot be opened gives the same empty result as a
// UID that is not in it.
std::optional<Account> account(const std::string &passwd_file, uid_t uid) {
  std::FILE *file = std::fopen(passwd_file.c_str(), "re");
  if (file == nullptr) {
    return std::nullopt;
  }
  std::optional<Account> found;
  while (const passwd *entry = ::fgetpwent(file)) {
    if (entry->pw_uid == uid) {
      // Copied into strings here because fgetpwent reuses its storage for the next entry.
      found = Account{entry->pw_name, entry->pw_gid};
      break;
    }
  }
  std::fclose(file);
  return found;
}

// A file that cannot be opened gives an empty list, just as one without entries does.
std::vector<GroupEntry> group_entries(const std::string &group_file) {
  std::vector<GroupEntry> groups;
  std::FILE *file = std::fopen(group_file.c_str(), "re");
  if (file == nullptr) {
    return groups;
  }
  while (const group *entry = ::fgetgrent(file)) {
    GroupEntry kept{entry->gr_gid, entry->gr_name, {}};
    // gr_mem ends with a null pointer, not a count.
    for (char **member = entry->gr_mem; member && *member; ++member) {
      kept.members.emplace_back(*member);
    }
    groups.push_back(std::move(kept));
  }
  std::fclose(file);
  return groups;
}

bool listed_in(uid_t uid, gid_t gid, const std::string &passwd_file,
               const std::string &group_file) {
  const auto user = account(passwd_file, uid);
  if (!user) {
    return false;
  }
  // Checked before the group file, since a user's primary group need not name that user among its
  // members.
  if (user->primary == gid) {
    return true;
  }
  const auto groups = group_entries(group_file);
  return std::any_of(groups.begin(), groups.end(), [&](const GroupEntry &g) {
    return g.gid == gid && std::find(g.members.begin(), g.members.end(),
                                     user->name) != g.members.end();
  });
}

std::string user_name(const std::string &root, uid_t uid) {
  const auto user = account(root + "/etc/passwd", uid);
  return user ? user->name : std::to_string(uid);
}

namespace {

// The effective group is added by hand because getgroups need not include it. It may then appear
// twice, which does not matter to a list that is only searched. If getgroups fails, the effective
// group is all that is left.
std::vector<gid_t> own_groups() {
  std::vector<gid_t> gids(static_cast<std::size_t>(NGROUPS_MAX) + 1);
  const int count = ::getgroups(static_cast<int>(gids.size()), gids.data());
  gids.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
  gids.push_back(::getegid());
  return gids;
}

} // namespace

std::optional<std::vector<AclEntry>> parse_acl(std::string_view value) {
  constexpr std::size_t header = 4;
  constexpr std::size_t entry_size = 8;
  // The length is checked against the header first, so the unsigned subtraction cannot wrap. A
  // value of 28 bytes holds (28 - 4) / 8 = 3 entries, one of 30 is refused, and a bare header
  // gives an empty list rather than nothing.
  if (value.size() < header || (value.size() - header) % entry_size != 0 ||
      little_endian(value.substr(0, 4)) != 2) {
    return std::nullopt;
  }
  std::vector<AclEntry> entries;
  for (std::size_t at = header; at < value.size(); at += entry_size) {
    AclEntry entry;
    switch (little_endian(value.substr(at, 2))) {
    case 0x01:
      entry.tag = AclEntry::Tag::owner;
      break;
    case 0x02:
      entry.tag = AclEntry::Tag::user;
      break;
    case 0x04:
      entry.tag = AclEntry::Tag::owning_group;
      break;
    case 0x08:
      entry.tag = AclEntry::Tag::group;
      break;
    case 0x10:
      entry.tag = AclEntry::Tag::mask;
      break;
    case 0x20:
      entry.tag = AclEntry::Tag::other;
      break;
    default:
      // One unknown tag discards the whole value, so callers never get a partial ACL.
      return std::nullopt;
    }
    entry.perm = little_endian(value.substr(at + 2, 2)) & 7;
    entry.id = little_endian(value.substr(at + 4, 4));
    entries.push_back(entry);
  }
  return entries;
}

std::vector<AclEntry> access_acl(const std::string &path) {
  // Room for 511 entries (4 + 511 * 8 = 4092 bytes). getxattr fails on a longer value, and that
  // failure gives an empty list just as a missing attribute does.
  std::array<char, 4096> value{};
  const ssize_t length = ::getxattr(path.c_str(), "system.posix_acl_access",
                                    value.data(), value.size());
  if (length <= 0) {
    return {};
  }
  return parse_acl({value.data(), static_cast<std::size_t>(length)})
      .value_or(std::vector<AclEntry>{});
}

std::optional<NodeAccess> node_access(const std::string &path,
                                      const std::string &root_dir) {
  const std::string root = root_prefix(root_dir);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  // Read once and shared by the name lookups and the membership search below.
  const std::vector<GroupEntry> groups = group_entries(root + "/etc/group");
  const auto group_of = [&groups](gid_t gid) {
    const auto at = std::find_if(groups.begin(), groups.end(),
                                 [gid](const auto &g) { return g.gid == gid; });
    return Group{gid, at != groups.end() ? at->name : std::to_string(gid)};
  };

  NodeAccess access;
  access.owner = status.st_uid;
  access.owner_name = user_name(root, status.st_uid);
  access.group = group_of(status.st_gid);
  access.mode = status.st_mode & 07777;
  // AT_EACCESS makes the check use the effective IDs, as open would; without it the real ones
  // count.
  access.read_write =
      ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
  access.user = user_name(root, ::geteuid());

  access.acl = access_acl(path);

  // With an ACL the group bits of the mode are its mask, which limits the
  // owning group's and every named entry's permissions.
  unsigned mask = 7;
  // Group ID and permissions of each group that might grant access, before the mask. Without a
  // mask entry the initial 7 limits nothing.
  std::vector<std::pair<gid_t, unsigned>> candidates;
  if (access.acl.empty()) {
    // Mode 0660 gives (0660 >> 3) & 7 = 6, read and write.
    candidates.emplace_back(status.st_gid, (access.mode >> 3) & 7);
  } else {
    for (const AclEntry &entry : access.acl) {
      if (entry.tag == AclEntry::Tag::mask) {
        // Only noted here and applied after the loop, so the result does not depend on where the
        // mask stands among the entries.
        mask = entry.perm;
      } else if (entry.tag == AclEntry::Tag::owning_group) {
        candidates.emplace_back(status.st_gid, entry.perm);
      } else if (entry.tag == AclEntry::Tag::group) {
        candidates.emplace_back(entry.id, entry.perm);
      }
    }
  }
  const std::vector<gid_t> held = own_groups();
  const auto self = account(root + "/etc/passwd", ::geteuid());
  const std::optional<gid_t> primary =
      self ? std::optional<gid_t>{self->primary} : std::nullopt;
  for (const auto &[gid, perm] : candidates) {
    // Permissions 7 under mask 6 leave 6 and pass; permissions 6 under mask 4 leave 4, so that
    // group is dropped.
    if ((perm & mask & read_write_bits) != read_write_bits) {
      continue;
    }
    // Being the primary group already counts as listed. An account without a passwd entry leaves
    // primary empty, which equals no group ID.
    NodeAccess::Granting granting{group_of(gid), false, primary == gid};
    granting.held = std::find(held.begin(), held.end(), gid) != held.end();
    // Goes through every entry, since several lines of a group file may share one group ID.
    for (const GroupEntry &entry : groups) {
      if (entry.gid == gid &&
          std::find(entry.members.begin(), entry.members.end(), access.user) !=
              entry.members.end()) {
        granting.listed = true;
      }
    }
    access.granting.push_back(std::move(granting));
  }
  return access;
}

// The first case that fits wins, so the order matters: actual access outranks everything, and a
// group the user is already listed in is preferred to one still to be joined.
AccessAdvice advise(const NodeAccess &access, bool serial_line) {
  using Kind = AccessAdvice::Kind;
  if (access.read_write) {
    return {Kind::none, {}};
  }
  // agetty and login make their line root:tty 0620 and nothing gives it
  // back when they end: until udev sets it again, the serial group that
  // the user would be told to join opens nothing.
  if (serial_line && access.group.name == "tty") {
    return {Kind::left_to_tty, access.group.name};
  }
  for (const auto &granting : access.granting) {
    // Supplementary groups are set at login, so a membership added later is in the file but not
    // yet in this process.
    if (granting.listed && !granting.held) {
      return {Kind::log_in_again, granting.group.name};
    }
  }
  if (!access.granting.empty()) {
    // With several granting groups, the first that node_access found is named.
    return {Kind::join_group, access.granting.front().group.name};
  }
  return {Kind::no_group, {}};
}

} // namespace serial
