// Text from outside shown by the two rules: what a terminal acts on is
// escaped either way; the strict rule also escapes what is not UTF-8.
#include "serial/escape.hpp"

#include <gtest/gtest.h>
#include <string>

namespace serial {
namespace {

struct Row {
  const char *name;
  std::string text;
  std::string terminal;
  std::string strict;
};
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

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
        // Overlong forms of ESC, two and three bytes long.
        Row{"overlong_2", "\xc0\x9b", "\\xc0\\x9b", "\\xc0\\x9b"},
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
        // A sequence cut short leaves its bytes as single ones.
        Row{"truncated_then_c1", "\xe2\x80", "\xe2\\x80", "\\xe2\\x80"},
        Row{"surrogate", "\xed\xa0\x80", "\xed\xa0\\x80", "\\xed\\xa0\\x80"}),
    [](const auto &info) { return std::string{info.param.name}; });

} // namespace
} // namespace serial
