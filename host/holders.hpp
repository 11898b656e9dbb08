#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Who holds a serial device, and whether the kernel writes its console to
// it: read from /proc, the lock directories and sysfs, never by opening the
// device. Each function takes the directory it reads, so that tests can
// give it a fake tree.
namespace serial {

struct Holder {
  pid_t pid = 0;
  std::string command; // /proc/PID/comm; empty if it cannot be read
  bool flock = false;  // holds a lock on the device in /proc/locks
};

// The processes that have the device node at path open, from the
// descriptors under proc (/proc/PID/fd) that lead to the same device (the
// same device number for a character device, otherwise the same file),
// and those that hold a lock on it in proc/locks, sorted by PID. As root
// that is every process; otherwise one's own and what /proc lets one see,
// plus every lock holder, as proc/locks is readable by all. Nothing if
// path cannot be examined.
//
// In a real /proc a descriptor counts only if it was opened for reading or
// writing (its fdinfo's flags): anyone may open any node with O_PATH, which
// needs no permission on it. And no descriptor is followed into a file
// system that could keep the caller waiting (a stranger's FUSE mount that
// stops answering: a stat of it then never returns, whatever signal
// comes). Its fdinfo names its mount, and the process's mountinfo that
// mount's file system, neither of which enters it; only a descriptor on
// the node's own file system (through any mount of it) or, for a character
// device, on a kernel_local_file_system is looked at, through a descriptor
// of the caller's own that holds the same file in place. A tree that is no
// procfs (the tests' fake ones, whose descriptors are plain links without
// fdinfo) is followed link by link.
//
// The walk is bounded: it looks at no more than descriptor_limit
// descriptors, for no longer than walk_limit of the monotonic clock, as
// anyone may keep a million descriptors open (systemd gives each process a
// hard limit of 524,288) and a stranger's must not slow root's commands by
// seconds. What it has not reached by then is not looked at.
[[nodiscard]] std::vector<Holder> holders_of(const std::string &path,
                                             const std::string &proc);

inline constexpr std::size_t descriptor_limit = 65536;
inline constexpr std::chrono::milliseconds walk_limit{1000};

// Which processes a walk looks at: all, only those of one user (whose
// /proc/PID that user owns), or only one.
struct Scope {
  std::optional<uid_t> owner;
  std::optional<pid_t> pid;
};

// One walk's finds: the holders of each device, as holders_of gives them,
// and whether the walk looked at every descriptor in its scope. A walk cut
// short by its bounds makes no process a holder that it did not reach.
struct Walk {
  std::vector<std::vector<Holder>> holders; // in the order of the paths
  bool finished = true;
};

// The holders of each of the devices at paths, from one walk of proc
// within scope (a path that cannot be examined has none): --list asks for
// every port at once, and a lock file's judge only for one user's or one
// process's descriptors.
// How far a walk may go; the defaults are what every command uses.
struct Bounds {
  std::size_t descriptors = descriptor_limit;
  std::chrono::milliseconds time = walk_limit;
};

[[nodiscard]] Walk walk_holders(const std::vector<std::string> &paths,
                                const std::string &proc,
                                const Scope &scope = {},
                                const Bounds &bounds = {});

// What a process's /proc/PID/fdinfo/N says of one of its descriptors.
struct Descriptor {
  unsigned flags = 0; // as given to open(2), O_PATH and O_CLOEXEC among them
  int mount = 0;      // the mount ID it was opened through
  unsigned long long inode = 0;
};

// The descriptor read from the text of an fdinfo file, which the kernel
// begins with the lines "pos:", "flags:" (octal, a leading 0), "mnt_id:"
// and "ino:" (decimal), each a tab after the colon: each of the last three
// must be there once, its value nothing but digits of its base that fit its
// field, or nothing is returned. Lines the file's kind adds later are not
// read.
[[nodiscard]] std::optional<Descriptor> parse_fdinfo(std::string_view text);

// Whether flags are those of a descriptor opened for reading, writing or
// both: not O_PATH, and the access mode O_RDONLY, O_WRONLY or O_RDWR (not
// 3, which the kernel lets a few drivers open for ioctls alone).
[[nodiscard]] bool reads_or_writes(unsigned flags);

// A mount as a /proc/PID/mountinfo line gives it: the device number of its
// file system (st_dev of every file on it, through any mount of it), the
// file system's type ("devtmpfs", "fuse.sshfs") and where it is mounted,
// with the kernel's octal escapes (\040 for a blank) undone.
struct Mount {
  int id = 0;
  dev_t device = 0;
  std::string type;
  std::string point;
};

// The mounts in the text of a mountinfo file, in its order. A line is "ID
// PARENT MAJ:MIN ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE OPTIONS", its
// fields apart by single blanks (the kernel escapes blanks inside them);
// a line that is not whole or not of that form is left out.
[[nodiscard]] std::vector<Mount> parse_mountinfo(std::string_view text);

// The types of file system that answer a stat from the kernel's memory or a
// local disk and that hold device nodes: devtmpfs, devpts, tmpfs (a
// container's /dev), ramfs and the common disk file systems, which only
// root mounts. Not FUSE, a network file system or overlayfs (whose lower
// layer may be either).
[[nodiscard]] bool kernel_local_file_system(std::string_view type);

// The process's command name (proc/PID/comm), or "" if it cannot be read.
[[nodiscard]] std::string command_of(const std::string &proc, pid_t pid);

// Whether the kernel console is on the tty of that kernel name, as
// root/sys/class/tty/console/active or root/proc/consoles say.
[[nodiscard]] bool is_console(const std::string &name, const std::string &root);

// "NAME (PID)", "NAME (PID, lock)", or "(PID)" without a name.
[[nodiscard]] std::string holder_text(const Holder &holder);

} // namespace serial
