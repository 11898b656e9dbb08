#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace serial {

// What went wrong, as the user reads it first.
enum class Kind {
  system,            // no text of its own: the cause says it all
  port_busy,         // "Serial port busy"
  permission_denied, // "Permission denied"
  invalid_port,      // "Invalid serial port"
  write_failed,      // "error writing to serial port"
  drain_failed,      // "error draining serial port"
  close_failed,      // "error closing serial port"
};

// Why it went wrong: an optional context phrase (owned, so a path or other
// run-time text can go into it) wrapped around an optional
// system error number (0 for none).
struct Cause {
  std::string context;
  int errnum = 0;
};

struct Failure {
  Kind kind = Kind::system;
  std::optional<Cause> cause;
};

// A plain system error: rendered as its description alone.
[[nodiscard]] Failure system_failure(int errnum);

// The C library's description of errnum in the POSIX locale, starting in
// lower case unless its first word is an abbreviation ("no such file or
// directory", but "RFS specific error"): glibc's texts on glibc, musl's on
// musl ("not a tty" where glibc says "inappropriate ioctl for device").
// Never empty; a number the library does not know reads as the library
// words it ("unknown error N" on glibc, "no error information" on musl).
[[nodiscard]] std::string describe(int errnum);

// The one place a failure becomes text: the kind's text, then each present
// piece of the cause, joined by ": ".
[[nodiscard]] std::string render(const Failure &failure);

} // namespace serial
