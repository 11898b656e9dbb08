#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// The processes on the machine as /proc shows them to this one, read
// without signalling or tracing any of them. Each function takes the proc
// directory it reads, so that tests can give it a fake tree.
namespace serial {

struct Process {
  pid_t pid = 0;
  std::string command; // the name in /proc/PID/stat, as the process set it
  dev_t terminal = 0;  // its controlling terminal's device number; 0: none
};

// Every process under proc whose stat can be read, in the directory's
// order. Processes that end while being read are left out.
[[nodiscard]] std::vector<Process> processes(const std::string &proc);

// The controlling terminal of proc/ENTRY (a PID, or "self"), 0 for none or
// if it cannot be read.
[[nodiscard]] dev_t controlling_terminal(const std::string &proc,
                                         const std::string &entry);

// The process read from the text of a /proc/PID/stat file: the name is
// between the first '(' and the last ')', since it may hold both; the
// terminal is the fifth field after it, in the kernel's encoding of device
// numbers. Nothing (pid 0) if the text is not such a line.
[[nodiscard]] Process parse_stat(const std::string &text);

// Whom a process runs for, as its /proc/PID/status says (readable by all
// unless /proc is mounted with hidepid). The real UID, not the effective
// one: a set-user-ID program takes on its file's owner in the effective,
// saved and file-system IDs, but keeps the real ID of whoever started it,
// which only a privileged process can change. The same for the real GID
// against a set-group-ID program. The supplementary groups are its user's
// as login, newgrp or the service manager gave them, a directory
// service's (LDAP, sssd) or pam_group's included; no process adds to them
// without privilege either.
struct Credentials {
  uid_t uid = 0; // the real UID, first of the four on the "Uid:" line
  gid_t gid = 0; // the real GID, first of the four on the "Gid:" line
  std::vector<gid_t> groups; // the "Groups:" line
};

// The credentials in the text of a /proc/PID/status file: its one "Uid:"
// and one "Gid:" line, each four IDs of decimal digits apart by tabs, and
// its one "Groups:" line, a tab and then IDs apart by single blanks (a
// blank after the last on older kernels, none at all for no groups); each
// ID below 2^32 - 1 (the kernel's invalid ID). Nothing for any other text,
// a second such line among them. A "Name:" line's newline the kernel
// escapes, so the process cannot add a line of its own.
[[nodiscard]] std::optional<Credentials> parse_status(const std::string &text);

// The credentials of proc/PID; nothing if its status cannot be read (a
// hidden /proc, a process gone) or is not whole.
[[nodiscard]] std::optional<Credentials> credentials(const std::string &proc,
                                                     pid_t pid);

// The systemd unit a process runs in, from /proc/PID/cgroup, which all
// may read: the unified hierarchy's line "0::PATH", else a hybrid host's
// "N:name=systemd:PATH". The unit is the first component of PATH that
// ends in ".service" or ".scope"; system is whether PATH begins with
// /system.slice/, where only the system's service manager (root) makes
// cgroups, rather than under a user's own manager, which may name a unit
// anything. The whole file is read or nothing (at most 4095 bytes; a
// longer one is no cgroup file of a procfs), each line "DIGITS:NAMES:/..."
// or none is believed. Nothing where it cannot be read or names no unit.
struct Unit {
  std::string name;
  bool system = false;
};
[[nodiscard]] std::optional<Unit> unit_of(const std::string &proc, pid_t pid);

// The last component of the program a process runs (/proc/PID/exe), less
// the kernel's " (deleted)" for a replaced file; "" where it cannot be read:
// the kernel lets only root and the process's own user follow the link.
[[nodiscard]] std::string program_of(const std::string &proc, pid_t pid);

} // namespace serial
