// /proc/locks, which lists every process's locks to every user: "1: FLOCK
// ADVISORY WRITE 4711 00:05:3 0 EOF", the file as MAJ:MIN:INODE in hex,
// hex and decimal; a waiter's line has "->" after the number and holds
// nothing. "@" in the input stands for the fake node's own MAJ:MIN:INODE,
// so that the fuzzer reaches lines about it.
#include "fuzz.hpp"
#include "host/holders.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> found;
  for (std::size_t at = 0; at < line.size();) {
    const auto start = line.find_first_not_of(" \t\n", at);
    if (start == line.npos) {
      break;
    }
    const auto end = std::min(line.find_first_of(" \t\n", start), line.size());
    found.push_back(line.substr(start, end - start));
    at = end;
  }
  return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  static const fuzz::Tree tree;
  static const std::string id = [] {
    tree.write("node", "");
    tree.mkdir("proc");
    struct stat node {};
    fuzz::require(::stat(tree.path("node").c_str(), &node) == 0,
                  "the fake node is there");
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%02x:%02x:%llu",
                  ::major(node.st_dev), ::minor(node.st_dev),
                  static_cast<unsigned long long>(node.st_ino));
    return std::string{text.data()};
  }();
  std::string locks;
  for (const char c : fuzz::input(data, size)) {
    if (c == '@') {
      locks += id;
    } else {
      locks += c;
    }
  }
  tree.write("proc/locks", locks);
  const auto holders = serial::holders_of(tree.path("node"), tree.path("proc"));

  for (std::size_t i = 0; i < holders.size(); ++i) {
    const serial::Holder &holder = holders[i];
    fuzz::require(holder.pid > 0, "a holder's PID is above 0", locks);
    fuzz::require(holder.flock, "a holder in /proc/locks holds a lock", locks);
    fuzz::require(i == 0 || holders[i - 1].pid < holder.pid,
                  "holders come once each, by PID", locks);
  }
  // Each holder is on a line of six fields or more, not a waiter's, that
  // has its PID as the fifth field; each such line about the node in the
  // kernel's own form (decimal PID, the node's id) gives a holder.
  std::vector<pid_t> written;
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < locks.size();) {
    const auto end = std::min(locks.find('\n', at), locks.size());
    lines.push_back(std::string_view{locks}.substr(at, end - at));
    at = end + 1;
  }
  for (const std::string_view line : lines) {
    const auto fields = words(line);
    unsigned long long pid = 0;
    if (fields.size() >= 6 && fields[1] != "->" && fields[5] == id &&
        fuzz::decimal(fields[4], static_cast<unsigned long long>(INT_MAX) + 1,
                      pid) &&
        pid > 0) {
      written.push_back(static_cast<pid_t>(pid));
    }
  }
  for (const pid_t pid : written) {
    fuzz::require(std::any_of(holders.begin(), holders.end(),
                              [pid](const auto &h) { return h.pid == pid; }),
                  "a lock on the node in the kernel's form is a holder", locks);
  }
  // A holder's PID is a lock line's fifth field exactly, digits only: no
  // sign, blank or number too big for a PID.
  for (const serial::Holder &holder : holders) {
    const bool on_a_line =
        std::any_of(lines.begin(), lines.end(), [&](std::string_view line) {
          const auto fields = words(line);
          unsigned long long pid = 0;
          return fields.size() >= 6 && fields[1] != "->" &&
                 fuzz::decimal(fields[4],
                               static_cast<unsigned long long>(INT_MAX) + 1,
                               pid) &&
                 pid == static_cast<unsigned long long>(holder.pid);
        });
    fuzz::require(on_a_line, "a holder is a lock line's fifth field", locks);
  }
  return 0;
}
