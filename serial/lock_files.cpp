/*
 * Lists the lock files that a device's names have in the given directories and sorts them into
 * live, stale or junk. A regular file that yields a PID is checked for a live owner; anything else
 * keeps the default junk state and gets a reason. Files are only read, and the result follows the
 * order of dirs, then names.
 */
#include "serial/lock_files.hpp"

#include "serial/fd.hpp"
#include "serial/paths.hpp"
#include "serial/uucp_lock.hpp"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace serial {
namespace {

std::string what_it_is(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a directory";
  }
  if (S_ISLNK(mode)) {
    return "a symbolic link";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "a device node";
}

std::string command_of(const std::string &proc, pid_t pid) {
  std::string text =
      small_file(join(join(proc, std::to_string(pid)), "comm"), 64);
  // Without a newline find gives npos, which erase would reject by throwing; size() makes it erase
  // nothing.
  text.erase(std::min(text.find('\n'), text.size()));
  return text;
}

} // namespace

std::vector<LockFile> lock_files(const std::vector<std::string> &names,
                                 const std::vector<std::string> &dirs,
                                 const std::string &proc) {
  std::vector<LockFile> found;
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (const std::string &dir : dirs) {
    struct stat place {};
    if (::stat(dir.c_str(), &place) != 0 || !S_ISDIR(place.st_mode)) {
      continue;
    }
    // Device and inode, not the path, so that a directory reached again through a symbolic link is
    // not listed twice.
    const std::pair identity{place.st_dev, place.st_ino};
    if (std::find(seen.begin(), seen.end(), identity) != seen.end()) {
      continue;
    }
    seen.push_back(identity);
    for (const std::string &name : names) {
      LockFile lock;
      lock.file = join(dir, name);
      struct stat status {};
      if (name.empty() || ::lstat(lock.file.c_str(), &status) != 0) {
        continue;
      }
      if (!S_ISREG(status.st_mode)) {
        lock.why = what_it_is(status.st_mode);
        found.push_back(std::move(lock));
        continue;
      }
      // A symbolic link put there since the lstat makes this open fail, and the entry is then
      // listed as unreadable.
      const Fd fd{::open(lock.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
      std::array<char, 128> buffer{};
      const ssize_t got =
          fd.is_open() ? ::read(fd.get(), buffer.data(), buffer.size()) : -1;
      const auto pid =
          got < 0
              ? std::nullopt
              : parse_lock_pid({buffer.data(), static_cast<std::size_t>(got)});
      if (!pid) {
        lock.why = got < 0 ? "unreadable" : "no PID in it";
        found.push_back(std::move(lock));
        continue;
      }
      lock.holder = {*pid, command_of(proc, *pid), false};
      // No live owner, or one other than the PID just read, makes the file stale.
      lock.state = live_lock_owner(lock.file) == pid ? LockFile::State::live
                                                     : LockFile::State::stale;
      found.push_back(std::move(lock));
    }
  }
  return found;
}

} // namespace serial
