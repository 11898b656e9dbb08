#pragma once

#include "serial/holders.hpp"

#include <string>
#include <vector>

// Every UUCP lock file present under a device's names, each with what it
// means for a run: the same reading of the files as the run's own claim
// (uucp_lock.hpp), listed whole rather than stopping at the first live one.
namespace serial {

struct LockFile {
  enum class State {
    live,  // names a live process other than this one: the line is busy
    stale, // names a process that is gone: blocks nobody
    junk,  // not a regular file, or no PID can be read from it
  };
  std::string file; // full path
  State state = State::junk;
  Holder holder;   // live and stale: the PID it names (and its name)
  std::string why; // junk: what it is instead
};

// The files named LCK..NAME in each of dirs (each directory counted once)
// for each of names (as uucp_lock.hpp's lock_file_name gives them), with
// command names read from proc.
[[nodiscard]] std::vector<LockFile>
lock_files(const std::vector<std::string> &names,
           const std::vector<std::string> &dirs, const std::string &proc);

} // namespace serial
