// Text from outside shown by the two rules: what a terminal acts on is
// escaped either way; the strict rule also escapes what is not UTF-8.
#include "util/escape.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace serial {
namespace {

struct Row {
  const char *name;
  std::string text;
  std::string terminal;
  std::string strict;
};
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

// A character inside a word ("a" and "b" around it), and how both rules
// show it there.
Row hidden(const char *name, std::string_view bytes, std::string_view shown) {
  const auto in_word = [](std::string_view text) {
    return "a" + std::string{text} + "b";
  };
  return {name, in_word(bytes), in_word(shown), in_word(shown)};
}

// Text inside a word that both rules show as it is.
Row kept(const char *name, std::string_view text) {
  return hidden(name, text, text);
}

class Escape : public testing::TestWithParam<Row> {};

TEST_P(Escape, ShowsWhatATerminalActsOnAsHex) {
  const Row &row = GetParam();
  EXPECT_EQ(escaped(row.text, Escaping::terminal), row.terminal);
  EXPECT_EQ(escaped(row.text, Escaping::strict), row.strict);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Escape,
    testing::Values(
        Row{"plain", "/dev/ttyUSB0", "/dev/ttyUSB0", "/dev/ttyUSB0"},
        Row{"newline", "a\nb", "a\\x0ab", "a\\nb"},
        Row{"tab", "a\tb", "a\\x09b", "a\\tb"},
        Row{"escape_sequence", "\x1b]0;pwned\a\x1b[2J",
            "\\x1b]0;pwned\\x07\\x1b[2J", "\\x1b]0;pwned\\x07\\x1b[2J"},
        Row{"nul_and_del", std::string{"a\0\x7f", 3}, "a\\x00\\x7f",
            "a\\x00\\x7f"},
        Row{"backslash", "C:\\x", "C:\\x", "C:\\\\x"},
        // C1 as a code point (U+009B, CSI) and as a lone byte.
        Row{"c1_encoded",
            "\xc2\x9b"
            "31m",
            "\\xc2\\x9b31m", "\\xc2\\x9b31m"},
        Row{"c1_lone_byte",
            "\x9b"
            "31m",
            "\\x9b31m", "\\x9b31m"},
        // The first and the last of C1, encoded.
        Row{"c1_first", "\xc2\x80", "\\xc2\\x80", "\\xc2\\x80"},
        Row{"c1_last", "\xc2\x9f", "\\xc2\\x9f", "\\xc2\\x9f"},
        // Overlong forms of ESC, two and three bytes long.
        Row{"overlong_2", "\xc0\x9b", "\\xc0\\x9b", "\\xc0\\x9b"},
        // Lead byte C1 only ever starts an overlong form (of U+0040 to
        // U+007F: C1 BF is DEL), which a lenient decoder takes for what it
        // encodes.
        Row{"overlong_c1_del", "\xc1\xbf", "\\xc1\\xbf", "\\xc1\\xbf"},
        Row{"overlong_c1_at", "\xc1\x80", "\\xc1\\x80", "\\xc1\\x80"},
        Row{"overlong_c1_bracket",
            "\xc1\x9b"
            "31m",
            "\\xc1\\x9b31m", "\\xc1\\x9b31m"},
        Row{"overlong_3", "\xe0\x80\x9b", "\\xe0\\x80\\x9b", "\\xe0\\x80\\x9b"},
        // Text in any script stays, U+00A0 and above included.
        Row{"turkish", "\xc4\x9f", "\xc4\x9f", "\xc4\x9f"},
        Row{"nbsp", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
        Row{"emoji", "\xf0\x9f\x92\xa8", "\xf0\x9f\x92\xa8",
            "\xf0\x9f\x92\xa8"},
        // Not UTF-8 and no control: kept for a user, escaped for a reader.
        Row{"lone_ff", "\xff", "\xff", "\\xff"},
        Row{"latin1", "caf\xe9", "caf\xe9", "caf\\xe9"},
        Row{"lone_a0", "\xa0", "\xa0", "\\xa0"},
        // U+10FFFF is the last code point; F4 90 80 80 would be U+110000,
        // which is no character: its lead byte is kept for a user (as any
        // other byte outside a character that no terminal acts on) and
        // escaped for a reader, whose JSON must stay UTF-8.
        Row{"last_code_point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf",
            "\xf4\x8f\xbf\xbf"},
        Row{"beyond_unicode", "\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80",
            "\\xf4\\x90\\x80\\x80"},
        Row{"lead_f5", "\xf5\x80\x80\x80", "\xf5\\x80\\x80\\x80",
            "\\xf5\\x80\\x80\\x80"},
        // A sequence cut short leaves its bytes as single ones.
        Row{"truncated_then_c1", "\xe2\x80", "\xe2\\x80", "\\xe2\\x80"},
        Row{"surrogate", "\xed\xa0\x80", "\xed\xa0\\x80", "\\xed\\xa0\\x80"},
        // U+202E as four bytes: overlong, a lenient decoder's RLO.
        Row{"overlong_rlo", "\xf0\x82\x80\xae", "\\xf0\\x82\\x80\\xae",
            "\\xf0\\x82\\x80\\xae"},
        // What draws nothing but reorders the rest of the line or hides
        // where a word ends, inside a word: each byte as hex, by both rules.
        hidden("u00ad_soft_hyphen", "\xc2\xad", "\\xc2\\xad"),
        hidden("u061c_arabic_letter_mark", "\xd8\x9c", "\\xd8\\x9c"),
        hidden("u200b_zero_width_space", "\xe2\x80\x8b", "\\xe2\\x80\\x8b"),
        hidden("u200c_zero_width_non_joiner", "\xe2\x80\x8c",
               "\\xe2\\x80\\x8c"),
        hidden("u200d_zero_width_joiner", "\xe2\x80\x8d", "\\xe2\\x80\\x8d"),
        hidden("u200e_left_to_right_mark", "\xe2\x80\x8e", "\\xe2\\x80\\x8e"),
        hidden("u200f_right_to_left_mark", "\xe2\x80\x8f", "\\xe2\\x80\\x8f"),
        hidden("u202a_left_to_right_embedding", "\xe2\x80\xaa",
               "\\xe2\\x80\\xaa"),
        hidden("u202b_right_to_left_embedding", "\xe2\x80\xab",
               "\\xe2\\x80\\xab"),
        hidden("u202c_pop_directional_formatting", "\xe2\x80\xac",
               "\\xe2\\x80\\xac"),
        hidden("u202d_left_to_right_override", "\xe2\x80\xad",
               "\\xe2\\x80\\xad"),
        hidden("u202e_right_to_left_override", "\xe2\x80\xae",
               "\\xe2\\x80\\xae"),
        hidden("u2066_left_to_right_isolate", "\xe2\x81\xa6",
               "\\xe2\\x81\\xa6"),
        hidden("u2067_right_to_left_isolate", "\xe2\x81\xa7",
               "\\xe2\\x81\\xa7"),
        hidden("u2068_first_strong_isolate", "\xe2\x81\xa8", "\\xe2\\x81\\xa8"),
        hidden("u2069_pop_directional_isolate", "\xe2\x81\xa9",
               "\\xe2\\x81\\xa9"),
        hidden("ufeff_byte_order_mark", "\xef\xbb\xbf", "\\xef\\xbb\\xbf"),
        Row{"rlo_then_lri", "\xe2\x80\xae\xe2\x81\xa6",
            "\\xe2\\x80\\xae\\xe2\\x81\\xa6", "\\xe2\\x80\\xae\\xe2\\x81\\xa6"},
        Row{"lone_ff_then_rlo", "\xff\xe2\x80\xae", "\xff\\xe2\\x80\\xae",
            "\\xff\\xe2\\x80\\xae"},
        // Their neighbours stay, and so do U+2028 and U+2029, which end a
        // line for Unicode but not for a terminal, and which JSON allows.
        kept("u00ac_not_sign", "\xc2\xac"),
        kept("u00ae_registered_sign", "\xc2\xae"),
        kept("u061b_arabic_semicolon", "\xd8\x9b"),
        kept("u061d_arabic_end_of_text_mark", "\xd8\x9d"),
        kept("u200a_hair_space", "\xe2\x80\x8a"),
        kept("u2010_hyphen", "\xe2\x80\x90"),
        kept("u2028_line_separator", "\xe2\x80\xa8"),
        kept("u2029_paragraph_separator", "\xe2\x80\xa9"),
        kept("u202f_narrow_no_break_space", "\xe2\x80\xaf"),
        kept("u2065", "\xe2\x81\xa5"),
        kept("u206a_inhibit_symmetric_swapping", "\xe2\x81\xaa"),
        kept("ufefe", "\xef\xbb\xbe"), kept("uff00", "\xef\xbc\x80"),
        // Text in any script stays, right-to-left scripts included.
        kept("french", "caf\xc3\xa9"), kept("german", "M\xc3\xbcller"),
        kept("japanese", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"),
        kept("arabic", "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7"),
        kept("hebrew", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d")),
    [](const auto &info) { return std::string{info.param.name}; });

// Where a well-formed character ends, and where none starts: the bounds
// of each length, and what lies just past them.
TEST(CharacterAt, TakesOnlyWellFormedCharacters) {
  const struct {
    std::string_view text;
    std::size_t length;
  } cases[] = {
      {"A", 1},
      {"\x7f", 1},
      {"\xc2\x80", 2},
      {"\xdf\xbf", 2},
      {"\xc1\xbf", 0}, // overlong U+007F
      {"\xc0\x80", 0}, // overlong U+0000
      {"\xe0\xa0\x80", 3},
      {"\xe0\x9f\xbf", 0}, // overlong U+07FF
      {"\xed\x9f\xbf", 3},
      {"\xed\xa0\x80", 0}, // a surrogate
      {"\xef\xbf\xbf", 3},
      {"\xf0\x90\x80\x80", 4},
      {"\xf0\x8f\xbf\xbf", 0}, // overlong U+FFFF
      {"\xf4\x8f\xbf\xbf", 4},
      {"\xf4\x90\x80\x80", 0}, // U+110000
      {"\xf7\xbf\xbf\xbf", 0}, // U+1FFFFF
      {"\xf8\x88\x80\x80\x80", 0},
      {"\x80", 0},
      {"\xe2\x80", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(character_at(c.text), c.length)
        << testing::PrintToString(std::string{c.text});
  }
}

} // namespace
} // namespace serial
