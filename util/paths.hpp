#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Paths under /dev, /sys, /proc and the lock directories, with plain POSIX
// calls, and so every file this program reads: std::filesystem would
// double the static release and add a third to the memory every run
// touches, and iostreams add a start-up cost every run would pay. The rest
// of the program reads through these, or through read(2) where it must
// hold a descriptor, for the same reason.
namespace serial {

// dir and name with one '/' between them.
[[nodiscard]] std::string join(const std::string &dir, const std::string &name);

// The names in dir, in the directory's own order, without "." and "..";
// none if it cannot be read.
[[nodiscard]] std::vector<std::string> entries(const std::string &dir);

// The canonical path (realpath(3)), or "" if path does not resolve.
[[nodiscard]] std::string resolved(const std::string &path);

// The first limit bytes of a small file (/proc/PID/stat, /proc/cmdline, a
// udev database entry, /proc/locks), or "" if it cannot be read. Plain
// read(2), no stream; opened without blocking, so that a FIFO put where a
// file was expected gives "" rather than a run that never ends.
[[nodiscard]] std::string small_file(const std::string &path,
                                     std::size_t limit = 65536);

// Where the symbolic link at path points, as written in it, or "".
[[nodiscard]] std::string link_target(const std::string &path);

// The last component of where the link at path points ("ttyUSB0" of
// "../../devices/.../tty/ttyUSB0", "ftdi_sio" of a driver link), or "".
[[nodiscard]] std::string link_target_name(const std::string &path);

// A device number as sysfs and udev name it: "MAJ:MIN".
[[nodiscard]] std::string device_number_text(dev_t number);

// root without a trailing '/', so that absolute paths can be appended: ""
// for the real tree ("" or "/" given).
[[nodiscard]] std::string root_prefix(const std::string &root);

// The whitespace-separated words of text (blanks, tabs, newlines).
[[nodiscard]] std::vector<std::string> words(std::string_view text);

} // namespace serial
