#include "serial/lock_rule.hpp"

namespace serial {

// No clock is asked, and no time compared: a process's start time
// (/proc/PID/stat field 22 after /proc/stat's btime) is the wall clock's
// reading now minus the time since boot, and a lock file's mtime is the
// wall clock's reading when it was written. A step of the wall clock in
// between (date -s, a Raspberry Pi's first NTP sync without a clock chip)
// moves the one and not the other, so that minicom's live claim would
// seem to have started after its own file (a step forward) or a stranger's
// process reusing a dead PID before it (a step back). Whose the named
// process is, by its real UID, is the same whatever the clock says.
Judgement judge(const LockFacts &facts) {
  if (facts.type != FileType::regular) {
    constexpr std::string_view why[] = {
        "", "a FIFO, not a lock file", "a directory, not a lock file",
        "a symbolic link, not a lock file", "not a regular file"};
    return {Verdict::junk, false, why[static_cast<int>(facts.type)]};
  }
  const bool alive = facts.named == Named::alive;
  // A live process of the file's owner shows the owner's groups, a
  // directory service's too: if one of them may use the line, so may the
  // owner, whom the files alone could not place. The owner's own process
  // only: anyone may name another user's.
  const bool member_by_process =
      alive && facts.runner == Runner::owner && facts.runner_groups_grant;
  if (facts.writer == Writer::stranger && !member_by_process) {
    if (alive && facts.runner == Runner::unseen) {
      return {Verdict::ignored, true,
              "its writer cannot be placed: the process it names is hidden",
              true};
    }
    return {Verdict::ignored, true,
            "written by a user who may not use the line"};
  }
  if (facts.rewritable) {
    return {Verdict::ignored, true,
            "writable by users who may not use the line"};
  }
  if (facts.other_links) {
    return {Verdict::ignored, true, "has other hard links"};
  }
  switch (facts.named) {
  case Named::unreadable:
    // Its owner may use the line: the claim stands without being read.
    return {Verdict::counts, false, {}};
  case Named::nothing:
    return {Verdict::ignored, false, "names no process"};
  case Named::pid_1:
    return {Verdict::ignored, true, "names PID 1"};
  case Named::this_run:
  case Named::dead:
    return {Verdict::stale, true, {}};
  case Named::alive:
    break;
  }
  // A process of another user cannot have written the file: the writer is
  // gone (a run ended by SIGKILL) and its PID has come round to someone
  // else, whom the file must not serve to keep the line busy. Unless that
  // process has the line open itself: a daemon that wrote its file as root
  // and then became its own user, or a set-user-ID locker, is using it.
  // A process that cannot be seen is given the benefit of the doubt: the
  // file's writer may use the line.
  if (facts.runner == Runner::other && !facts.runner_holds) {
    return {Verdict::ignored, true,
            "its PID now belongs to another user's process"};
  }
  return {Verdict::counts, false, {}};
}

} // namespace serial
