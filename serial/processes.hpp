#pragma once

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

} // namespace serial
