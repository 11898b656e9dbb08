#include "serial/failure.hpp"

#include <cctype>
#include <cstring>
#include <locale.h>
#include <string.h>

namespace serial {
namespace {

std::string_view kind_text(Kind kind) {
  switch (kind) {
  case Kind::system:
    return {};
  case Kind::port_busy:
    return "Serial port busy";
  case Kind::permission_denied:
    return "Permission denied";
  case Kind::invalid_port:
    return "Invalid serial port";
  case Kind::write_failed:
    return "error writing to serial port";
  case Kind::drain_failed:
    return "error draining serial port";
  case Kind::close_failed:
    return "error closing serial port";
  }
  return "unknown failure";
}

// "RFS", "I/O" or "XENIX" as a leading word must keep its capitals; a
// capitalised ordinary word ("No", "Is") must not.
bool starts_with_abbreviation(std::string_view text) {
  const auto word = text.substr(0, text.find(' '));
  int letters = 0;
  for (const char c : word) {
    if (std::islower(static_cast<unsigned char>(c)) != 0) {
      return false;
    }
    letters += std::isupper(static_cast<unsigned char>(c)) != 0 ? 1 : 0;
  }
  return letters > 1;
}

void append_piece(std::string &out, std::string_view piece) {
  if (piece.empty()) {
    return;
  }
  if (!out.empty()) {
    out += ": ";
  }
  out += piece;
}

} // namespace

Failure system_failure(int errnum) { return {Kind::system, Cause{{}, errnum}}; }

std::string describe(int errnum) {
  // The C library's own texts in the POSIX locale, whatever the caller's
  // environment says: a script parsing our failures must see the same text
  // on every board. strerror_l is POSIX and reentrant, unlike strerror, and
  // the "C" locale needs no locale files, not even in a static binary.
  static const locale_t posix = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  const char *text =
      posix != locale_t{} ? ::strerror_l(errnum, posix) : nullptr;
  std::string out = text != nullptr && *text != '\0'
                        ? text
                        : "unknown error " + std::to_string(errnum);
  if (!out.empty() && !starts_with_abbreviation(out)) {
    out[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

std::string render(const Failure &failure) {
  std::string out{kind_text(failure.kind)};
  if (failure.cause) {
    append_piece(out, failure.cause->context);
    if (failure.cause->errnum != 0) {
      append_piece(out, describe(failure.cause->errnum));
    }
  }
  return out;
}

} // namespace serial
