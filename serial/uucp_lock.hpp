#pragma once

#include "serial/failure.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// UUCP lock files: the claim that minicom and other programs of its age
// make on a serial line, a file LCK..NAME in a lock directory that holds
// the holder's PID. NAME is the device path with "/dev/" cut off and every
// '/' turned into '_' (/dev/pts/3 is LCK..pts_3).
namespace serial {

// Where lock files are looked for and made, and where the device's other
// names are found. A parameter so that tests can point it elsewhere; the
// tool always uses the defaults.
struct LockPlaces {
  // Each directory reached more than once (Debian's /var/lock links to
  // /run/lock) counts once; a missing one is skipped.
  std::vector<std::string> dirs{"/run/lock", "/var/lock"};
  // udev's stable names: its by-id and by-path links are the device's
  // names too, as serial_by-id_LINK and serial_by-path_LINK.
  std::string links = "/dev/serial";
};

// "LCK.." and the name of path, or "" for a path outside /dev.
[[nodiscard]] std::string lock_file_name(std::string_view path);

// The PID a lock file's contents name: ASCII digits after optional blanks,
// ended by a blank, a newline or the end (so "  4711\n" and
// "4711 minicom root\n" both give 4711), or failing that the old binary
// form of exactly four bytes. Nothing for anything else or a PID below 1.
[[nodiscard]] std::optional<pid_t> parse_lock_pid(std::string_view contents);

// The PID of the live process, other than this one, that the lock file at
// path names. Nothing for a file that is missing, unreadable or
// unparsable, or whose process is gone: such a file blocks nobody. A
// process that exists but may not be signalled (EPERM) is alive.
[[nodiscard]] std::optional<pid_t> live_lock_owner(const std::string &path);

// The lock file names the device at path goes by, without repeats: the
// path as given if it is under /dev, its resolved node, and each by-id or
// by-path link under places.links that resolves to the same node.
[[nodiscard]] std::vector<std::string>
lock_file_names(const std::string &path, const LockPlaces &places);

// The lock files this process holds on one device. Move-only; destroying
// it removes them.
class UucpLock {
public:
  // Fails "Serial port busy" if a lock file in any of places.dirs under
  // any of the device's names belongs to a live process; then nothing has
  // been created. Otherwise creates this process's own files, under each
  // of the device's names (lock_file_names) in each lock directory,
  // each written whole under a temporary name and linked into place, so
  // that no reader ever sees a partial file. A file that appears there
  // first belongs to someone else: if its process is alive the line is
  // busy (and what this call created is removed again), if not it is left
  // alone and this process goes without a file under that name. A lock
  // directory that is missing, read-only or not writable is no failure:
  // the run then goes without lock files. Another program's lock file is
  // never changed or removed. A path that does not resolve is only
  // checked: the open that follows will say what is wrong with it.
  [[nodiscard]] static std::expected<UucpLock, Failure>
  take(const std::string &path, const LockPlaces &places);

  UucpLock() = default;
  UucpLock(UucpLock &&other) noexcept;
  UucpLock &operator=(UucpLock &&other) noexcept;
  UucpLock(const UucpLock &) = delete;
  UucpLock &operator=(const UucpLock &) = delete;
  ~UucpLock() { release(); }

  // Removes each file this process created that still names this process,
  // then holds none. Releasing twice does nothing.
  void release() noexcept;

  // The files held, as full paths.
  [[nodiscard]] const std::vector<std::string> &files() const noexcept {
    return files_;
  }

private:
  std::vector<std::string> files_;
};

} // namespace serial
