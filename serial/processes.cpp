/*
 * Turns the text of stat and status files under a proc directory into process records and user
 * ids. processes() and controlling_terminal() go through parse_stat(), credentials() through
 * parse_status(). The two parsers open no files and keep no state, and text they reject gives an
 * empty result instead of a partly filled one.
 */
#include "serial/processes.hpp"

#include "serial/paths.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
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
  // Scanning resumes after the last ')', so spaces or digits in the name cannot shift the fields.
  // State, parent, group and session are read only to reach the terminal.
  if (std::sscanf(text.c_str(), "%d", &pid) != 1 || pid <= 0 ||
      std::sscanf(text.c_str() + close + 1, " %c %d %d %d %llu", &state,
                  &parent, &group, &session, &tty) != 5) {
    return {};
  }
  // The kernel's new_encode_dev(): minor's low byte, major, minor's rest.
  const auto major_number = static_cast<unsigned>((tty >> 8) & 0xfff);
  // For example, 0x108803 gives major 0x88 (136) and minor 0x03 | 0x100 (259).
  const auto minor_number =
      static_cast<unsigned>((tty & 0xff) | ((tty >> 12) & 0xfff00));
  return {pid, text.substr(open + 1, close - open - 1),
          tty == 0 ? dev_t{0} : ::makedev(major_number, minor_number)};
}

std::vector<Process> processes(const std::string &proc) {
  std::vector<Process> found;
  for (const std::string &entry : entries(proc)) {
    // all_of() is true for an empty string, hence the separate test.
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

std::optional<Credentials> parse_status(const std::string &text) {
  std::optional<Credentials> found;
  for (std::size_t at = 0; at < text.size();) {
    // Without a final newline, find() gives npos and min() ends the line at the text's end.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line{text.data() + at, end - at};
    at = end + 1;
    if (!line.starts_with("Uid:")) {
      continue;
    }
    // A second Uid: line makes the whole text invalid, so the scan goes on after the first.
    if (found) {
      return std::nullopt;
    }
    std::array<unsigned long long, 4> ids{};
    std::string_view rest = line.substr(4);
    for (unsigned long long &id : ids) {
      if (!rest.starts_with('\t') || rest.size() < 2) {
        return std::nullopt;
      }
      rest.remove_prefix(1);
      std::size_t digits = 0;
      id = 0;
      while (digits < rest.size() && rest[digits] >= '0' &&
             rest[digits] <= '9' && digits < 10) {
        id = id * 10 + static_cast<unsigned>(rest[digits] - '0');
        ++digits;
      }
      // Ten digits cannot overflow id; an eleventh stays in rest and fails a later check.
      // 0xffffffff is refused because it is uid_t's -1, no real user.
      if (digits == 0 || id >= 0xffffffffULL) {
        return std::nullopt;
      }
      rest.remove_prefix(digits);
    }
    if (!rest.empty()) {
      return std::nullopt;
    }
    found = Credentials{static_cast<uid_t>(ids[0])};
  }
  return found;
}

std::optional<Credentials> credentials(const std::string &proc, pid_t pid) {
  // The Groups: line may list 65536 groups; a file cut at the limit is
  // not whole.
  constexpr std::size_t limit = 1 << 20;
  const std::string text =
      small_file(join(join(proc, std::to_string(pid)), "status"), limit);
  if (text.size() >= limit) {
    return std::nullopt;
  }
  return parse_status(text);
}

dev_t controlling_terminal(const std::string &proc, const std::string &entry) {
  return parse_stat(small_file(join(join(proc, entry), "stat"), 1024)).terminal;
}

} // namespace serial
