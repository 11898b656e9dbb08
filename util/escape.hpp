#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text that came from outside (arguments, device strings) shown so that it
// can neither drive a terminal nor split a line or a column. What is sent
// on a line is never passed through here.
namespace serial {

enum class Escaping {
  // For text a user typed, echoed back: only what a terminal acts on is
  // written as \xHH: C0 (newline, tab and ESC included), DEL, C1 whether
  // encoded (U+0080 to U+009F) or as a lone byte 0x80 to 0x9F, and every
  // overlong form (C0 9B reads as ESC to a lenient decoder); and, each of
  // its bytes as \xHH, every character that draws nothing but reorders or
  // hides the text around it: the bidirectional controls U+061C, U+200E,
  // U+200F, U+202A to U+202E and U+2066 to U+2069 (U+202E shows the rest of
  // a line backwards), U+200B to U+200D, U+FEFF and the soft hyphen U+00AD.
  // Every other byte, well-formed or not (a lone 0xFF, Latin-1, a
  // backslash), is kept.
  terminal,
  // For columns a program may read back: the above, and also every byte
  // that is not well-formed UTF-8, with a backslash as \\ and tab and
  // newline as \t and \n, so that every escape reads one way only.
  strict,
};

// text shown by the rule named.
[[nodiscard]] std::string escaped(std::string_view text, Escaping rule);

// How many bytes the UTF-8 sequence that lead starts takes (1 to 4), or 0
// if lead starts none.
[[nodiscard]] std::size_t utf8_length(unsigned char lead);

// The length of the well-formed UTF-8 character at the start of text
// (neither overlong nor a surrogate nor beyond U+10FFFF), or 0.
[[nodiscard]] std::size_t character_at(std::string_view text);

} // namespace serial
