/*
 * Turns the facts about one lock file into a verdict. The first check that applies decides: what
 * the file is, then who could have written it, and only then the process it names. So a stranger's
 * file is ignored even if it names a live process.
 */
#include "serial/lock_rule.hpp"

namespace serial {

Judgement judge(const LockFacts &facts) {
  if (facts.type != FileType::regular) {
    // Indexed by FileType's value, so the order must follow that enum; regular never gets here.
    constexpr std::string_view why[] = {
        "", "a FIFO, not a lock file", "a directory, not a lock file",
        "a symbolic link, not a lock file", "not a regular file"};
    return {Verdict::junk, false, why[static_cast<int>(facts.type)]};
  }
  if (facts.writer == Writer::stranger) {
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
  return {Verdict::counts, false, {}};
}

} // namespace serial
