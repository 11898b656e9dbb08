#pragma once

#include "host/places.hpp"
#include "serial/failure.hpp"
#include "serial/lock_rule.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// UUCP lock files: the claim that minicom and other programs of its age
// make on a serial line, a file LCK..NAME in a lock directory that holds
// the holder's PID. NAME is the device path with "/dev/" cut off and every
// '/' turned into '_' (/dev/pts/3 is LCK..pts_3). Which files count is
// lock_rule.hpp's to say; this unit gathers the facts and keeps the files.
namespace serial {

// "LCK.." and the name of path, or "" for a path outside /dev.
[[nodiscard]] std::string lock_file_name(std::string_view path);

// The PID a lock file's contents name: ASCII digits after optional blanks,
// ended by a blank, a newline or the end (so "  4711\n" and
// "4711 minicom root\n" both give 4711), or failing that the old binary
// form of exactly four bytes. Nothing for anything else or a PID below 1.
[[nodiscard]] std::optional<pid_t> parse_lock_pid(std::string_view contents);

// The lock file names the device at path goes by, without repeats: the
// path as given if it is under /dev, its resolved node, every name of the
// device's number (device_names.hpp), and each by-id or by-path link under
// places.links that resolves to the same node.
[[nodiscard]] std::vector<std::string>
lock_file_names(const std::string &path, const LockPlaces &places);

// The first of places.dirs that exists and in which this process may not
// make files, or nothing: a run then holds the line without a lock file
// there, which minicom does not see.
[[nodiscard]] std::optional<std::string>
unwritable_lock_dir(const LockPlaces &places);

// A file found under one of a device's lock file names, judged.
struct LockFile {
  std::string file; // full path
  Judgement judgement;
  std::optional<pid_t> pid; // what it names, if it could be read
  uid_t owner = 0;
  std::string command; // the named process's, for a file that counts
};

// Every file in places.dirs under the given lock file names, judged by
// whether its writer could use the device whose node is at node: no file is
// opened in a way that could block (a FIFO, a device node) or read beyond
// its first bytes. In directory order, then name order.
[[nodiscard]] std::vector<LockFile>
lock_files(const std::vector<std::string> &names, const std::string &node,
           const LockPlaces &places);

// The lock files this process holds on one device. Move-only; destroying
// it removes them.
class UucpLock {
public:
  // Fails "Serial port busy" if a file that counts (lock_rule.hpp) lies
  // under any of the device's names in any of places.dirs; then nothing
  // has been created or replaced. Otherwise puts this process's own file
  // under each name in each directory, written whole under a temporary
  // name first so that no reader sees a partial file, with the device's
  // group where this process may give it: where there was none, by link;
  // over a stale file or one that is no claim, by rename, read back to
  // confirm it names this process. A file that turns up under a name in
  // the meantime and counts makes the line busy, and what this call made
  // is removed again. A name it cannot take (a FIFO or directory there,
  // another user's file in the sticky directory, a full or read-only
  // directory, a file size limit too small for the file, which then raises
  // no SIGXFSZ) is left without a file of this process: the flock on the
  // device still keeps cooperating programs off. No temporary file outlives
  // the call, however it ends (an exception included), and what it made is
  // removed again if it throws. A path that does not resolve is only
  // checked: the open that follows will say what is wrong.
  [[nodiscard]] static std::expected<UucpLock, Failure>
  take(const std::string &path, const LockPlaces &places);

  UucpLock() = default;
  UucpLock(UucpLock &&other) noexcept;
  UucpLock &operator=(UucpLock &&other) noexcept;
  UucpLock(const UucpLock &) = delete;
  UucpLock &operator=(const UucpLock &) = delete;
  ~UucpLock() { release(); }

  // Removes each file this process put in place that still names this
  // process, then holds none. Releasing twice does nothing.
  void release() noexcept;

  // The files held, as full paths.
  [[nodiscard]] const std::vector<std::string> &files() const noexcept {
    return files_;
  }

private:
  std::vector<std::string> files_;
};

} // namespace serial
