#pragma once

#include <optional>
#include <string>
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
[[nodiscard]] std::vector<Holder> holders_of(const std::string &path,
                                             const std::string &proc);

// The process's command name (proc/PID/comm), or "" if it cannot be read.
[[nodiscard]] std::string command_of(const std::string &proc, pid_t pid);

// Whether the kernel console is on the tty of that kernel name, as
// root/sys/class/tty/console/active or root/proc/consoles say.
[[nodiscard]] bool is_console(const std::string &name, const std::string &root);

// "NAME (PID)", "NAME (PID, lock)", or "(PID)" without a name.
[[nodiscard]] std::string holder_text(const Holder &holder);

} // namespace serial
