#include "serial/uucp_lock.hpp"

#include "serial/fd.hpp"
#include "serial/paths.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace serial {
namespace {

constexpr std::string_view dev_prefix = "/dev/";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// At most the first bytes of a lock file: enough for any PID with the
// words some lockers put after it. Nothing if it cannot be read.
std::optional<std::string> contents_of(const std::string &path) {
  const Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (!fd.is_open()) {
    return std::nullopt;
  }
  std::array<char, 128> buffer{};
  const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
  if (got < 0) {
    return std::nullopt;
  }
  return std::string{buffer.data(), static_cast<std::size_t>(got)};
}

// Each lock directory once, in the order given.
std::vector<std::string> distinct_dirs(const std::vector<std::string> &dirs) {
  std::vector<std::string> kept;
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (const std::string &dir : dirs) {
    struct stat status {};
    if (::stat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      continue;
    }
    const std::pair identity{status.st_dev, status.st_ino};
    if (std::find(seen.begin(), seen.end(), identity) == seen.end()) {
      seen.push_back(identity);
      kept.push_back(dir);
    }
  }
  return kept;
}

void add_once(std::vector<std::string> &names, std::string name) {
  if (!name.empty() &&
      std::find(names.begin(), names.end(), name) == names.end()) {
    names.push_back(std::move(name));
  }
}

std::string hdb_text(pid_t pid) {
  std::array<char, 16> text{};
  const int length =
      std::snprintf(text.data(), text.size(), "%10d\n", static_cast<int>(pid));
  return {text.data(), static_cast<std::size_t>(length)};
}

enum class Made { created, taken_by_live, skipped };

// Puts a file naming this process at dir/name without ever exposing a
// partly written one: written under a temporary name, then linked.
Made make(const std::string &dir, const std::string &name) {
  std::string temporary = join(dir, "LTMP.mirolet.XXXXXX");
  const int raw = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (raw < 0) {
    return Made::skipped; // no lock directory to write in: flock still holds
  }
  Fd fd{raw};
  const std::string text = hdb_text(::getpid());
  // Readable by all: other programs must be able to read whose it is.
  const bool written = ::fchmod(fd.get(), 0644) == 0 &&
                       ::write(fd.get(), text.data(), text.size()) ==
                           static_cast<ssize_t>(text.size()) &&
                       fd.close() == 0;
  const std::string final_path = join(dir, name);
  const int linked =
      written ? ::link(temporary.c_str(), final_path.c_str()) : -1;
  const int link_error = errno;
  ::unlink(temporary.c_str());
  if (linked == 0) {
    return Made::created;
  }
  if (written && link_error == EEXIST && live_lock_owner(final_path)) {
    return Made::taken_by_live;
  }
  return Made::skipped;
}

} // namespace

std::string lock_file_name(std::string_view path) {
  if (!path.starts_with(dev_prefix) || path.size() == dev_prefix.size()) {
    return {};
  }
  std::string name{path.substr(dev_prefix.size())};
  std::replace(name.begin(), name.end(), '/', '_');
  return "LCK.." + name;
}

std::optional<pid_t> parse_lock_pid(std::string_view contents) {
  std::size_t at = 0;
  while (at < contents.size() && is_blank(contents[at])) {
    ++at;
  }
  std::size_t end = at;
  while (end < contents.size() && contents[end] >= '0' &&
         contents[end] <= '9') {
    ++end;
  }
  if (end > at && end - at <= 10 &&
      (end == contents.size() || is_blank(contents[end]))) {
    const long long number = std::strtoll(
        std::string{contents.substr(at, end - at)}.c_str(), nullptr, 10);
    if (number > 0 && number <= INT32_MAX) {
      return static_cast<pid_t>(number);
    }
    return std::nullopt;
  }
  if (contents.size() == sizeof(std::int32_t)) {
    std::int32_t binary = 0;
    std::memcpy(&binary, contents.data(), sizeof binary);
    if (binary > 0) {
      return static_cast<pid_t>(binary);
    }
  }
  return std::nullopt;
}

std::optional<pid_t> live_lock_owner(const std::string &path) {
  const auto contents = contents_of(path);
  if (!contents) {
    return std::nullopt;
  }
  const auto pid = parse_lock_pid(*contents);
  // Our own PID in a file we did not make is a stale file whose PID came
  // round again.
  if (!pid || *pid == ::getpid()) {
    return std::nullopt;
  }
  if (::kill(*pid, 0) == 0 || errno == EPERM) {
    return pid;
  }
  return std::nullopt;
}

std::vector<std::string> lock_file_names(const std::string &path,
                                         const LockPlaces &places) {
  std::vector<std::string> names;
  add_once(names, lock_file_name(path));
  const std::string node = resolved(path);
  if (node.empty()) {
    return names;
  }
  add_once(names, lock_file_name(node));
  for (const std::string kind : {"by-id", "by-path"}) {
    const std::string dir = join(places.links, kind);
    for (const std::string &link : entries(dir)) {
      if (resolved(join(dir, link)) == node) {
        add_once(names, "LCK..serial_" + kind + "_" + link);
      }
    }
  }
  return names;
}

std::expected<UucpLock, Failure> UucpLock::take(const std::string &path,
                                                const LockPlaces &places) {
  const Failure busy{Kind::port_busy, {}};
  const std::vector<std::string> dirs = distinct_dirs(places.dirs);
  const std::vector<std::string> names = lock_file_names(path, places);
  for (const std::string &dir : dirs) {
    for (const std::string &name : names) {
      if (live_lock_owner(join(dir, name))) {
        return std::unexpected(busy);
      }
    }
  }
  // A path that does not resolve names no device to hold.
  if (resolved(path).empty()) {
    return UucpLock{};
  }
  // Under every name, not just the node's: minicom given a by-id link
  // looks for that link's name only.
  UucpLock lock;
  for (const std::string &dir : dirs) {
    for (const std::string &name : names) {
      switch (make(dir, name)) {
      case Made::created:
        lock.files_.push_back(join(dir, name));
        break;
      case Made::taken_by_live:
        return std::unexpected(busy); // lock's destructor removes ours
      case Made::skipped:
        break;
      }
    }
  }
  return lock;
}

UucpLock::UucpLock(UucpLock &&other) noexcept
    : files_(std::exchange(other.files_, {})) {}

UucpLock &UucpLock::operator=(UucpLock &&other) noexcept {
  if (this != &other) {
    release();
    files_ = std::exchange(other.files_, {});
  }
  return *this;
}

void UucpLock::release() noexcept {
  for (const std::string &file : files_) {
    // Only while it still names us: a file someone else put there after
    // ours was taken away is theirs.
    const auto contents = contents_of(file);
    if (contents && parse_lock_pid(*contents) == ::getpid()) {
      ::unlink(file.c_str());
    }
  }
  files_.clear();
}

} // namespace serial
