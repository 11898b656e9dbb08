/*
 * Turns the stat files of a proc tree into process records. Both the full listing and the single
 * lookup read at most 1024 bytes of a file and hand them to the same parser, whose all-zero record
 * stands for text it could not use.
 */
#include "serial/processes.hpp"

#include "serial/paths.hpp"

#include <algorithm>
#include <cstdio>
#include <sys/sysmacros.h>

namespace serial {

Process parse_stat(const std::string &text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return {};
  }
  int pid = 0;
  char state = 0;
  int parent = 0;
  int group = 0;
  int session = 0;
  unsigned long long tty = 0;
  // Scanning resumes after the last ')', so blanks or digits in the name cannot shift the fields.
  // State, parent, group and session are read only to reach the terminal.
  if (std::sscanf(text.c_str(), "%d", &pid) != 1 || pid <= 0 ||
      std::sscanf(text.c_str() + close + 1, " %c %d %d %d %llu", &state,
                  &parent, &group, &session, &tty) != 5) {
    return {};
  }
  // The kernel's new_encode_dev(): minor's low byte, major, minor's rest.
  const auto major_number = static_cast<unsigned>((tty >> 8) & 0xfff);
  // The minor is split around the major: 0x10882c gives major 0x88 (136) and minor 0x2c | 0x100,
  // which is 300.
  const auto minor_number =
      static_cast<unsigned>((tty & 0xff) | ((tty >> 12) & 0xfff00));
  return {pid, text.substr(open + 1, close - open - 1),
          tty == 0 ? dev_t{0} : ::makedev(major_number, minor_number)};
}

std::vector<Process> processes(const std::string &proc) {
  std::vector<Process> found;
  for (const std::string &entry : entries(proc)) {
    if (entry.empty() || !std::all_of(entry.begin(), entry.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      continue;
    }
    const Process process =
        parse_stat(small_file(join(join(proc, entry), "stat"), 1024));
    if (process.pid > 0) {
      found.push_back(process);
    }
  }
  return found;
}

dev_t controlling_terminal(const std::string &proc, const std::string &entry) {
  return parse_stat(small_file(join(join(proc, entry), "stat"), 1024)).terminal;
}

} // namespace serial
