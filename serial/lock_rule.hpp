#pragma once

#include <string_view>
#include <sys/types.h>

// Whose UUCP lock file counts. The lock directory is writable by every
// local user, so a file there is a claim on the line only if whoever wrote
// it could have used the line themselves: a user who may open the line can
// keep it busy by holding it anyway, while one who may not must gain no
// power over it through the directory. Pure: the facts are gathered
// elsewhere (uucp_lock.cpp), so that every combination can be tried.
namespace serial {

enum class FileType { regular, fifo, directory, symlink, other };

// The best standing of the lock file's owner towards the device.
enum class Writer {
  root,
  anyone,       // the node is readable and writable by all
  device_owner, // owns the node
  device_group, // the file has the node's group, which only members give
  group_member, // listed in the node's group (/etc/group, or primary group)
  acl_user,     // given read and write by an ACL entry on the node
  holder,       // has the device open right now (a daemon that dropped
                // its privileges after opening it)
  stranger,     // none of the above, as far as can be seen
};

// What the file's contents name.
enum class Named {
  unreadable, // the file could not be read (mode 0600 of another user)
  nothing,    // no PID in any form lockers write
  pid_1,      // init, which holds no serial line
  this_run,   // a leftover whose PID came round to this run
  dead,       // a process that is gone
  alive,      // a live process other than PID 1 and this run
};

// Whose the live process the file names is, by the real UID in its
// /proc/PID/status (processes.hpp says why the real one) against the
// file's owner.
enum class Runner {
  unseen, // its status cannot be read: /proc hidden (hidepid), or gone
  owner,  // the file's owner's: it may have written the file
  other,  // another user's: it cannot have written the file, whose
          // writer's PID has come round to someone else
};

struct LockFacts {
  FileType type = FileType::regular;
  // As the files show it: the lock file's owner and group, the node's
  // mode, owner, group and ACL, /etc/passwd and /etc/group, /proc/*/fd.
  Writer writer = Writer::stranger;
  // Others may have rewritten it: o+w, or g+w for a group that may not use
  // the line. Its contents are then no one's word.
  bool rewritable = false;
  bool other_links = false; // more than one hard link
  Named named = Named::nothing;
  // For a live named process only (otherwise unseen and false).
  Runner runner = Runner::unseen;
  // The named process's real and supplementary groups include one that
  // may read and write the node (its group, or an ACL group entry): for a
  // process of the owner's, the owner's own groups, a directory service's
  // included, which no /etc/group line need list.
  bool runner_groups_grant = false;
  // The named process has the device open.
  bool runner_holds = false;
};

enum class Verdict {
  counts,  // a claim: the line is busy
  stale,   // a claim whose process is gone
  ignored, // a regular file that is no claim
  junk,    // not a regular file: no claim, and nobody's to replace
};

struct Judgement {
  Verdict verdict;
  // Whether this run may put its own file in its place (a rename over it,
  // which the sticky directory allows to its owner and root only). Never
  // for a file of a user who may use the line but names no process: a
  // locker that creates its file before writing it may be in between.
  bool replace;
  // For ignored and junk files: why, in a few words, for the listing.
  std::string_view why;
  // For an ignored file only: it names a live process whose user cannot
  // be seen (a hidden /proc), so it may yet be a member's session although
  // the run does not wait for it.
  bool unsure = false;
};

[[nodiscard]] Judgement judge(const LockFacts &facts);

} // namespace serial
