/*
 * Turns what procfs tells about processes into values: terminal, user and groups, systemd unit and
 * program name. Nothing is kept between calls; the readers build a path under the proc directory
 * they are given and take what is there as one text or link. processes() and
 * controlling_terminal() share parse_stat(), and credentials() relies on parse_status(). A text
 * that does not have the expected form gives an empty result instead of a partly filled one, so
 * callers must test for that before using it.
 */
#include "host/processes.hpp"

#include "util/paths.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <sys/sysmacros.h>

namespace serial {

// The command name stands in parentheses and may itself hold blanks and parentheses, so it runs
// from the first "(" to the last ")", and the fields after it are counted from there. For "7 (a)
// b) S 1 7 7 0" the name is "a) b".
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
  if (std::sscanf(text.c_str(), "%d", &pid) != 1 || pid <= 0 ||
      std::sscanf(text.c_str() + close + 1, " %c %d %d %d %llu", &state,
                  &parent, &group, &session, &tty) != 5) {
    return {};
  }
  // The kernel's new_encode_dev(): minor's low byte, major, minor's rest.
  const auto major_number = static_cast<unsigned>((tty >> 8) & 0xfff);
  // Example: 0x108805 gives major 0x88 (136) from bits 8 to 19, and minor 0x05 | 0x100 = 261 from
  // the two remaining parts.
  const auto minor_number =
      static_cast<unsigned>((tty & 0xff) | ((tty >> 12) & 0xfff00));
  return {pid, text.substr(open + 1, close - open - 1),
          tty == 0 ? dev_t{0} : ::makedev(major_number, minor_number)};
}

std::vector<Process> processes(const std::string &proc) {
  std::vector<Process> found;
  for (const std::string &entry : entries(proc)) {
    // Only names made of digits are processes; "self" would otherwise list the caller a second
    // time.
    if (entry.empty() || !std::all_of(entry.begin(), entry.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      continue;
    }
    const Process process =
        parse_stat(small_file(join(join(proc, entry), "stat"), 1024));
    // A process may end between the listing and the read; an empty text fails in parse_stat() and
    // the entry is dropped here.
    if (process.pid > 0) {
      found.push_back(process);
    }
  }
  return found;
}

namespace {

// One ID of decimal digits at the start of rest, taken off it; nothing if
// there is none or it is the kernel's invalid ID or more.
std::optional<unsigned> take_id(std::string_view &rest) {
  // Ten digits at most keep id far from overflow. An eleventh stays in rest, where both callers
  // refuse it as a wrong separator.
  std::size_t digits = 0;
  unsigned long long id = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' &&
         digits < 10) {
    id = id * 10 + static_cast<unsigned>(rest[digits] - '0');
    ++digits;
  }
  if (digits == 0 || id >= 0xffffffffULL) {
    return std::nullopt;
  }
  rest.remove_prefix(digits);
  return static_cast<unsigned>(id);
}

// The first of the four tab-led IDs that make up all of rest.
std::optional<unsigned> first_of_four(std::string_view rest) {
  std::optional<unsigned> first;
  for (int i = 0; i < 4; ++i) {
    if (!rest.starts_with('\t')) {
      return std::nullopt;
    }
    rest.remove_prefix(1);
    const auto id = take_id(rest);
    if (!id) {
      return std::nullopt;
    }
    // Keeps the real ID, which the kernel writes first; the other three are only checked for form.
    first = first.value_or(*id);
  }
  return rest.empty() ? first : std::nullopt;
}

// The IDs of a "Groups:" line after its key: a tab, then IDs apart by
// single blanks, and a blank after the last or none (kernels differ; the
// blank alone stands for no groups).
std::optional<std::vector<gid_t>> group_list(std::string_view rest) {
  if (!rest.starts_with('\t')) {
    return std::nullopt;
  }
  rest.remove_prefix(1);
  if (rest.ends_with(' ')) {
    rest.remove_suffix(1);
  }
  std::vector<gid_t> groups;
  while (!rest.empty()) {
    const auto id = take_id(rest);
    // One trailing blank is already gone, so a lone blank left after an ID means there were two,
    // which is refused. Without this test the removal below would swallow it.
    if (!id || rest == " " || (!rest.empty() && !rest.starts_with(' '))) {
      return std::nullopt;
    }
    groups.push_back(static_cast<gid_t>(*id));
    if (!rest.empty()) {
      rest.remove_prefix(1);
    }
  }
  return groups;
}

} // namespace

std::optional<Credentials> parse_status(const std::string &text) {
  std::optional<unsigned> uid;
  std::optional<unsigned> gid;
  std::optional<std::vector<gid_t>> groups;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line{text.data() + at, end - at};
    at = end + 1;
    // A key seen before makes the whole text invalid, so a later line can never replace an earlier
    // value.
    for (const auto &[key, seen] :
         {std::pair{std::string_view{"Uid:"}, uid.has_value()},
          {std::string_view{"Gid:"}, gid.has_value()},
          {std::string_view{"Groups:"}, groups.has_value()}}) {
      if (line.starts_with(key) && seen) {
        return std::nullopt;
      }
    }
    if (line.starts_with("Uid:")) {
      uid = first_of_four(line.substr(4));
      if (!uid) {
        return std::nullopt;
      }
    } else if (line.starts_with("Gid:")) {
      gid = first_of_four(line.substr(4));
      if (!gid) {
        return std::nullopt;
      }
    } else if (line.starts_with("Groups:")) {
      groups = group_list(line.substr(7));
      if (!groups) {
        return std::nullopt;
      }
    }
  }
  if (!uid || !gid || !groups) {
    return std::nullopt;
  }
  return Credentials{static_cast<uid_t>(*uid), static_cast<gid_t>(*gid),
                     std::move(*groups)};
}

// An ID takes at most ten digits and a blank, so 65536 groups need 65536 * 11 = 720,896 bytes,
// which leaves room under the limit of 1,048,576 for the other lines.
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

// Takes the directory's name instead of a number, so "self" serves as well as a PID.
dev_t controlling_terminal(const std::string &proc, const std::string &entry) {
  return parse_stat(small_file(join(join(proc, entry), "stat"), 1024)).terminal;
}

std::optional<Unit> unit_of(const std::string &proc, pid_t pid) {
  constexpr std::size_t limit = 4096;
  const std::string text =
      small_file(join(join(proc, std::to_string(pid)), "cgroup"), limit);
  // The final newline is required because the loop below searches for one per line without
  // handling its absence.
  if (text.empty() || text.size() >= limit || !text.ends_with('\n')) {
    return std::nullopt;
  }
  std::string unified;
  std::string named;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string_view line{text.data() + at, end - at};
    at = end + 1;
    const std::size_t first = line.find(':');
    const std::size_t second =
        first == std::string_view::npos ? first : line.find(':', first + 1);
    // The order matters: a missing colon is caught before first is used as an offset, and the
    // length is checked before the path's first character is read.
    if (first == 0 || second == std::string_view::npos ||
        !std::all_of(line.begin(), line.begin() + static_cast<long>(first),
                     [](char c) { return c >= '0' && c <= '9'; }) ||
        line.size() <= second + 1 || line[second + 1] != '/') {
      return std::nullopt;
    }
    const std::string_view names = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && names.empty()) {
      unified = path;
    } else if (names == "name=systemd") {
      named = path;
    }
  }
  // The unified hierarchy's path wins whenever there is one, even a bare "/"; systemd's named
  // hierarchy counts only without it.
  const std::string &path = unified.empty() ? named : unified;
  Unit unit;
  unit.system = path.starts_with("/system.slice/");
  for (std::size_t at = 1; at < path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part{path.data() + at, end - at};
    if (part.ends_with(".service") || part.ends_with(".scope")) {
      unit.name = part;
      return unit;
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::string program_of(const std::string &proc, pid_t pid) {
  std::string exe = link_target(join(join(proc, std::to_string(pid)), "exe"));
  // The kernel appends this ten-character mark when the running program's file was removed or
  // replaced, as an upgrade does; "/usr/bin/tool (deleted)" still gives "tool".
  if (exe.ends_with(" (deleted)")) {
    exe.resize(exe.size() - 10);
  }
  return exe.find('/') == std::string::npos
             ? std::string{}
             : exe.substr(exe.find_last_of('/') + 1);
}

} // namespace serial
