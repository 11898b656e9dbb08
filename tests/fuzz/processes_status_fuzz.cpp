// /proc/PID/status: whom a process runs for. Its Name: line is the
// process's own choice (the kernel escapes its newline); the Uid:, Gid:
// and Groups: lines must each be there once and whole, or the text gives
// no credentials. Held to a reading of that form written here.
#include "fuzz.hpp"
#include "host/processes.hpp"

namespace {

constexpr unsigned long long invalid_id = 0xffffffffULL;

// "\tA\tB\tC\tD": the first of four IDs, each below the invalid ID.
bool four_ids(std::string_view rest, unsigned &first) {
  for (int i = 0; i < 4; ++i) {
    if (!rest.starts_with('\t')) {
      return false;
    }
    rest.remove_prefix(1);
    const auto end = std::min(rest.find('\t'), rest.size());
    unsigned long long id = 0;
    if (end > 10 || !fuzz::decimal(rest.substr(0, end), invalid_id, id)) {
      return false;
    }
    if (i == 0) {
      first = static_cast<unsigned>(id);
    }
    rest.remove_prefix(end);
  }
  return rest.empty();
}

// "\t", then IDs apart by single blanks, one blank after the last or none.
bool group_ids(std::string_view rest, std::vector<gid_t> &groups) {
  if (!rest.starts_with('\t')) {
    return false;
  }
  rest.remove_prefix(1);
  if (rest.ends_with(' ')) {
    rest.remove_suffix(1);
  }
  groups.clear();
  while (!rest.empty()) {
    const auto end = std::min(rest.find(' '), rest.size());
    unsigned long long id = 0;
    if (end > 10 || !fuzz::decimal(rest.substr(0, end), invalid_id, id)) {
      return false;
    }
    groups.push_back(static_cast<gid_t>(id));
    rest.remove_prefix(end);
    if (!rest.empty()) {
      rest.remove_prefix(1);
      if (rest.empty()) {
        return false; // a second blank at the end
      }
    }
  }
  return true;
}

std::optional<serial::Credentials> expected(std::string_view text) {
  int uids = 0;
  int gids = 0;
  int group_lines = 0;
  serial::Credentials found;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    unsigned id = 0;
    if (line.starts_with("Uid:")) {
      if (++uids > 1 || !four_ids(line.substr(4), id)) {
        return std::nullopt;
      }
      found.uid = id;
    } else if (line.starts_with("Gid:")) {
      if (++gids > 1 || !four_ids(line.substr(4), id)) {
        return std::nullopt;
      }
      found.gid = id;
    } else if (line.starts_with("Groups:")) {
      if (++group_lines > 1 || !group_ids(line.substr(7), found.groups)) {
        return std::nullopt;
      }
    }
  }
  if (uids != 1 || gids != 1 || group_lines != 1) {
    return std::nullopt;
  }
  return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string text{fuzz::input(data, size)};
  const auto credentials = serial::parse_status(text);
  const auto wanted = expected(text);
  fuzz::require(credentials.has_value() == wanted.has_value(),
                "parse_status reads the status form, and nothing else", text);
  if (credentials) {
    fuzz::require(credentials->uid == wanted->uid &&
                      credentials->gid == wanted->gid &&
                      credentials->groups == wanted->groups,
                  "parse_status gives the real IDs and the groups", text);
    fuzz::require(credentials->uid != static_cast<uid_t>(-1) &&
                      credentials->gid != static_cast<gid_t>(-1),
                  "no credential is the invalid ID", text);
  }
  return 0;
}
