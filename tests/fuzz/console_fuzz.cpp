// The kernel command line (/proc/cmdline, which a boot loader's user
// writes) and /proc/consoles with sysfs's console/active: the input's
// pieces apart by NUL bytes, in that order. console_arguments gives each
// console= word's value, and is_console answers for a name only what a
// whole first word of a consoles line, or a whole word of active, says:
// never ttyS1 for a console on ttyS10.
#include "fuzz.hpp"
#include "host/console.hpp"
#include "host/holders.hpp"

#include <algorithm>

namespace {

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> found;
  for (std::size_t at = 0; at < text.size();) {
    const auto start = text.find_first_not_of(" \t\n", at);
    if (start == text.npos) {
      break;
    }
    const auto end = std::min(text.find_first_of(" \t\n", start), text.size());
    found.emplace_back(text.substr(start, end - start));
    at = end;
  }
  return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const auto given = fuzz::pieces(fuzz::input(data, size));
  const std::string cmdline = given[0];
  const std::string consoles = given.size() > 1 ? given[1] : "";
  const std::string active = given.size() > 2 ? given[2] : "";
  static const fuzz::Tree tree;
  tree.write("proc/cmdline", cmdline);
  tree.write("proc/consoles", consoles);
  tree.write("sys/class/tty/console/active", active);

  std::vector<std::string> expected;
  for (const std::string &word : words(cmdline)) {
    if (word.starts_with("console=")) {
      expected.push_back(word.substr(8));
    }
  }
  fuzz::require(serial::console_arguments(tree.root()) == expected,
                "console_arguments gives each console= value in order",
                cmdline);

  // Asked about every name the texts hold, and each of their beginnings
  // (ttyS1 of ttyS10).
  std::vector<std::string> consoles_names = words(active);
  for (std::size_t at = 0; at < consoles.size();) {
    const auto end = std::min(consoles.find('\n', at), consoles.size());
    const auto line = words(std::string_view{consoles}.substr(at, end - at));
    if (!line.empty()) {
      consoles_names.push_back(line.front());
    }
    at = end + 1;
  }
  std::vector<std::string> asked;
  for (const std::string &name : consoles_names) {
    for (std::size_t length = 1; length <= name.size(); ++length) {
      asked.push_back(name.substr(0, length));
    }
  }
  for (const std::string &argument : expected) {
    asked.push_back(argument.substr(0, argument.find(',')));
  }
  // Each answer reads both files again: a bounded number of questions.
  asked.resize(std::min<std::size_t>(asked.size(), 64));
  for (const std::string &name : asked) {
    const bool on =
        !name.empty() && std::find(consoles_names.begin(), consoles_names.end(),
                                   name) != consoles_names.end();
    fuzz::require(serial::is_console(name, tree.root()) == on,
                  "is_console answers by a whole first word", name);
  }
  return 0;
}
