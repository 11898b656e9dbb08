#include "util/escape.hpp"

#include <algorithm>
#include <array>

namespace serial {
namespace {

unsigned char byte_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The length of an overlong sequence at the start of text (a lead byte and
// all its continuation bytes, encoding a code point that a shorter form
// would have held), or 0. Lenient decoders take these for what they
// encode, ESC and CSI among them.
std::size_t overlong_at(std::string_view text) {
  const std::size_t length = utf8_length(byte_at(text, 0));
  if (length < 2 || text.size() < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(byte_at(text, i))) {
      return 0;
    }
  }
  const unsigned char lead = byte_at(text, 0);
  const unsigned char next = byte_at(text, 1);
  const bool overlong = (length == 2 && lead < 0xc2) ||
                        (length == 3 && lead == 0xe0 && next < 0xa0) ||
                        (length == 4 && lead == 0xf0 && next < 0x90);
  return overlong ? length : 0;
}

struct Character {
  std::size_t length; // 0 if the text starts with no well-formed character
  char32_t code;
};

// The well-formed UTF-8 character at the start of text.
Character decoded(std::string_view text) {
  const std::size_t length = utf8_length(byte_at(text, 0));
  if (length <= 1 || text.size() < length) {
    return {length == 1 ? 1U : 0U, byte_at(text, 0)};
  }
  constexpr std::array<char32_t, 5> least{0, 0, 0x80, 0x800, 0x10000};
  char32_t code = byte_at(text, 0) & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(byte_at(text, i))) {
      return {0, 0};
    }
    code = (code << 6) | (byte_at(text, i) & 0x3f);
  }
  const bool surrogate = code >= 0xd800 && code <= 0xdfff;
  if (code < least[length] || code > 0x10ffff || surrogate) {
    return {0, 0};
  }
  return {length, code};
}

// A character beyond ASCII that a terminal acts on or that draws nothing
// but changes what the text around it looks like: the C1 controls
// (U+009B is a CSI); the bidirectional marks, embeddings, overrides and
// isolates, which show the rest of a line in another order (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069); the zero-width
// space, non-joiner and joiner, the byte order mark and the soft hyphen,
// which hide where one word ends and the next begins (U+200B to U+200D,
// U+FEFF, U+00AD).
bool shown_as_hex(char32_t code) {
  return (code >= 0x80 && code <= 0x9f) || code == 0xad || code == 0x61c ||
         (code >= 0x200b && code <= 0x200f) ||
         (code >= 0x202a && code <= 0x202e) ||
         (code >= 0x2066 && code <= 0x2069) || code == 0xfeff;
}

} // namespace

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) {
    return 1;
  }
  if ((lead & 0xe0) == 0xc0) {
    return 2;
  }
  if ((lead & 0xf0) == 0xe0) {
    return 3;
  }
  return (lead & 0xf8) == 0xf0 ? 4 : 0;
}

std::size_t character_at(std::string_view text) { return decoded(text).length; }

std::string escaped(std::string_view text, Escaping rule) {
  const bool strict = rule == Escaping::strict;
  std::string shown;
  const auto hex = [&shown](std::string_view bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    for (const char c : bytes) {
      const auto byte = static_cast<unsigned char>(c);
      shown += "\\x";
      shown += digits[byte >> 4];
      shown += digits[byte & 0xf];
    }
  };
  while (!text.empty()) {
    const unsigned char byte = byte_at(text, 0);
    const Character character = decoded(text);
    std::size_t length = character.length;
    if (length == 1) {
      if (strict && byte == '\\') {
        shown += "\\\\";
      } else if (strict && byte == '\t') {
        shown += "\\t";
      } else if (strict && byte == '\n') {
        shown += "\\n";
      } else if (byte < 0x20 || byte == 0x7f) {
        hex(text.substr(0, 1));
      } else {
        shown += static_cast<char>(byte);
      }
    } else if (length > 1 && shown_as_hex(character.code)) {
      // Each of its bytes as \xHH, as for a byte outside any character.
      hex(text.substr(0, length));
    } else if (length > 1) {
      shown += text.substr(0, length);
    } else if (const std::size_t overlong = overlong_at(text); overlong > 0) {
      hex(text.substr(0, overlong));
      length = overlong;
    } else if (strict || (byte >= 0x80 && byte <= 0x9f)) {
      // A byte outside any character; from 0x80 to 0x9F a terminal in
      // 8-bit mode reads it as C1.
      hex(text.substr(0, 1));
    } else {
      shown += static_cast<char>(byte);
    }
    text.remove_prefix(std::max<std::size_t>(length, 1));
  }
  return shown;
}

} // namespace serial
