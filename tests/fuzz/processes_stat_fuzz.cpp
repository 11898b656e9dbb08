// /proc/PID/stat, whose second field is a name the process chose: it may
// hold blanks and parentheses (") R 1 1 1 34818"), so only the last ')'
// ends it. The terminal is the fifth field after it, in the kernel's
// new_encode_dev() form.
#include "fuzz.hpp"
#include "host/processes.hpp"

#include <sys/sysmacros.h>

namespace {

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> found;
  for (std::size_t at = 0; at < text.size();) {
    const auto start = text.find_first_not_of(" \t\n\v\f\r", at);
    if (start == text.npos) {
      break;
    }
    const auto end =
        std::min(text.find_first_of(" \t\n\v\f\r", start), text.size());
    found.push_back(text.substr(start, end - start));
    at = end;
  }
  return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string text{fuzz::input(data, size)};
  const serial::Process process = serial::parse_stat(text);
  if (process.pid == 0) {
    fuzz::require(process.command.empty() && process.terminal == 0,
                  "no process, no name or terminal", text);
  }
  fuzz::require(process.pid >= 0, "no PID below 0", text);
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == text.npos || close == text.npos || close < open) {
    fuzz::require(process.pid == 0, "a line without (NAME) is no process",
                  text);
    return 0;
  }
  // A line as the kernel writes it (the PID in plain digits, the fields
  // after the name plain too) is a process, whatever its name.
  const auto after = fields(std::string_view{text}.substr(close + 1));
  unsigned long long pid = 0;
  unsigned long long tty = 0;
  unsigned long long ignored = 0;
  const std::string_view head = std::string_view{text}.substr(0, open);
  // The kernel writes no NUL byte (a name is a C string) and a letter for
  // the state.
  const bool plain =
      text.find('\0') == std::string::npos && head.ends_with(' ') &&
      fuzz::decimal(head.substr(0, head.size() - 1), 0x80000000ULL, pid) &&
      pid > 0 && after.size() >= 5 && after[0].size() == 1 &&
      after[0][0] >= 'A' && after[0][0] <= 'Z' &&
      fuzz::decimal(after[1], 0x80000000ULL, ignored) &&
      fuzz::decimal(after[2], 0x80000000ULL, ignored) &&
      fuzz::decimal(after[3], 0x80000000ULL, ignored) &&
      fuzz::decimal(after[4], 0x100000000ULL, tty);
  if (plain) {
    fuzz::require(process.pid == static_cast<pid_t>(pid),
                  "a kernel-written line gives its PID", text);
    fuzz::require(process.command == text.substr(open + 1, close - open - 1),
                  "the name runs from the first '(' to the last ')'", text);
    const auto major_number = static_cast<unsigned>(::major(process.terminal));
    const auto minor_number = static_cast<unsigned>(::minor(process.terminal));
    const unsigned long long encoded =
        process.terminal == 0
            ? 0
            : (minor_number & 0xffULL) |
                  (static_cast<unsigned long long>(major_number) << 8) |
                  ((minor_number & ~0xffULL) << 12);
    fuzz::require(encoded == tty,
                  "the terminal is the tty_nr field, decoded whole", text);
  }
  if (process.pid != 0) {
    fuzz::require(process.command == text.substr(open + 1, close - open - 1),
                  "the name runs from the first '(' to the last ')'", text);
  }
  return 0;
}
