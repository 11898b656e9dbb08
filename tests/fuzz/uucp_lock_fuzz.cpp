// Lock-file contents, in every form lockers write: decimal ("4711\n",
// "4711 minicom root\n"), HDB's ten-column "      4711\n", and the old
// binary four bytes. parse_lock_pid is held to a reading of the same rule
// written here, and lock_files to parse_lock_pid of the first 128 bytes
// of the file it finds, which is all it reads.
#include "fuzz.hpp"
#include "serial/uucp_lock.hpp"

#include <cstring>

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// What a file's contents name: leading blanks, then at most ten digits
// ended by a blank or the end, else exactly four bytes in host order.
std::optional<pid_t> named(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && blank(text[at])) {
    ++at;
  }
  std::size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
    ++end;
  }
  if (end > at && (end == text.size() || blank(text[end]))) {
    unsigned long long value = 0;
    if (end - at <= 10 &&
        fuzz::decimal(text.substr(at, end - at), 0x80000000ULL, value) &&
        value > 0) {
      return static_cast<pid_t>(value);
    }
    return std::nullopt;
  }
  if (text.size() == 4) {
    std::int32_t value = 0;
    std::memcpy(&value, text.data(), sizeof value);
    if (value > 0) {
      return value;
    }
  }
  return std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string_view text = fuzz::input(data, size);
  const std::optional<pid_t> pid = serial::parse_lock_pid(text);
  fuzz::require(!pid || *pid >= 1, "parse_lock_pid names no PID below 1", text);
  fuzz::require(pid == named(text),
                "parse_lock_pid reads decimal, HDB and binary forms alone",
                text);

  // The same contents as a file in a lock directory, as lock_files finds
  // it: the PID it reports is the one its first bytes name.
  static const fuzz::Tree tree;
  static const bool made = [] {
    tree.write("node", "");
    tree.mkdir("lock");
    tree.mkdir("proc");
    return true;
  }();
  (void)made;
  tree.write("lock/LCK..ttyFUZZ0", text);
  serial::LockPlaces places;
  places.dirs = {tree.path("lock")};
  places.links = tree.path("dev/serial");
  places.dev = tree.path("dev");
  places.sys_dev_char = tree.path("sys/dev/char");
  places.udev_data = tree.path("run/udev/data");
  places.passwd = tree.path("etc/passwd");
  places.group = tree.path("etc/group");
  places.proc = tree.path("proc");
  const auto files =
      serial::lock_files({"LCK..ttyFUZZ0"}, tree.path("node"), places);
  fuzz::require(files.size() == 1, "lock_files finds the one file", text);
  fuzz::require(files.front().pid == named(text.substr(0, 128)),
                "lock_files names what the file's first bytes name", text);
  return 0;
}
