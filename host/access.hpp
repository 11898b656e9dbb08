#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Who may open a device node for reading and writing, and what stands in
// this process's way: the owner, group, mode and POSIX ACL of the node,
// and the groups /etc/group lists the user in. Names come from the files
// (root/etc/passwd, root/etc/group), never from NSS, which would load the
// host's modules into the static release; every reader of accounts and of
// ACLs in this program is here.
namespace serial {

// One entry of a POSIX access ACL, as the kernel stores it in the
// system.posix_acl_access attribute.
struct AclEntry {
  enum class Tag { owner, user, owning_group, group, mask, other };
  Tag tag = Tag::other;
  unsigned id = 0;   // user and group entries: the UID or GID
  unsigned perm = 0; // 4 read, 2 write, 1 execute
};

// The entries of a system.posix_acl_access value: a little-endian version
// 2 header, then 8 bytes an entry (tag, permissions, id). Nothing for a
// value of another version or a length that is not header plus whole
// entries.
[[nodiscard]] std::optional<std::vector<AclEntry>>
parse_acl(std::string_view value);

struct Group {
  gid_t gid = 0;
  std::string name; // its number where root/etc/group has no entry
};

struct NodeAccess {
  uid_t owner = 0;
  std::string owner_name; // its number where root/etc/passwd has none
  Group group;
  mode_t mode = 0;           // the permission bits
  std::vector<AclEntry> acl; // empty without an extended ACL
  bool read_write = false;   // this process may open it for both
  // Groups that give read and write access (the node's group with its
  // bits, each ACL group entry, each as the mask lets it), with whether
  // this process has each, and whether root/etc/group (or the user's
  // primary group in root/etc/passwd) lists the user in it.
  struct Granting {
    Group group;
    bool held = false;
    bool listed = false;
  };
  std::vector<Granting> granting;
  std::string user; // this process's user's name, or its number
};

// What stands between this process and the node, the one answer that
// --check words in full and --list in short.
struct AccessAdvice {
  enum class Kind {
    none,         // it may read and write the node
    left_to_tty,  // a getty or login on the line gave it to group tty
    log_in_again, // /etc/group lists the user in a granting group it lacks
    join_group,   // a group may open it; the user is not listed in it
    no_group,     // no group may open it for both
  };
  Kind kind = Kind::none;
  std::string group; // log_in_again, join_group: the group's name
};

// The advice for access; serial_line: the node is a line with hardware
// behind it, which only a getty or login makes group tty's.
[[nodiscard]] AccessAdvice advise(const NodeAccess &access, bool serial_line);

// The access ACL of the node at path, as parse_acl reads it: empty
// without one, or with one of a form it does not know.
[[nodiscard]] std::vector<AclEntry> access_acl(const std::string &path);

// An entry of a passwd file (/etc/passwd, or a fake tree's).
struct Account {
  std::string name;
  gid_t primary = 0;
};
[[nodiscard]] std::optional<Account> account(const std::string &passwd_file,
                                             uid_t uid);

// The entries of a group file, each with its members' names, in its order.
struct GroupEntry {
  gid_t gid = 0;
  std::string name;
  std::vector<std::string> members;
};
[[nodiscard]] std::vector<GroupEntry>
group_entries(const std::string &group_file);

// Whether the files list uid in group gid: as the account's primary group,
// or as a member. A member known only to a directory service is not.
[[nodiscard]] bool listed_in(uid_t uid, gid_t gid,
                             const std::string &passwd_file,
                             const std::string &group_file);

// The name root/etc/passwd gives uid, or its number where it has none.
[[nodiscard]] std::string user_name(const std::string &root, uid_t uid);

// The node at path as this process (effective IDs and groups) meets it.
// Nothing if path cannot be examined.
[[nodiscard]] std::optional<NodeAccess> node_access(const std::string &path,
                                                    const std::string &root);

} // namespace serial
