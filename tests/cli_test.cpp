/*
 * Runs lists of words through mirolet::parse inside the test process and compares the Arguments
 * that come back with tables of expected values, so no child is started and no device opened. The
 * three parameterised suites share parsed(), which turns the words of a case into an argv; after
 * that they differ in the fields they compare. The plain tests at the end pin the help text and
 * the two-line usage error. Messages are compared whole, so a change of wording in the tool needs
 * the same change in the tables here.
 */
#include "tool/cli.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using mirolet::Action;
using namespace std::chrono_literals;

// Takes the words by value because it adds one and hands out writable pointers into them. They
// must stay alive and unmoved until parse has returned.
mirolet::Arguments parsed(std::vector<std::string> words) {
  // The program name goes in before any pointer is taken. An insert afterwards could move the
  // strings, and a short string keeps its characters inside the object itself, so pointers already
  // stored would dangle.
  words.insert(words.begin(), "mirolet");
  std::vector<char *> argv;
  for (auto &word : words) {
    // The mutable data() gives a null-terminated char *, the type main's argv has. No null pointer
    // is added after the last word, so the reader has to go by the number of elements: {"-w"}
    // arrives as exactly two.
    argv.push_back(word.data());
  }
  // The words are gone once the caller's expression is over, while the tests go on to read the
  // result. Whatever text Arguments carries must therefore be its own and not point into argv.
  return mirolet::parse(argv);
}

// One command line and the whole answer expected for it. A row fills the fields by position, so a
// new field belongs at the end or has to be added to each row.
struct ParseCase {
  // Becomes the last part of the test's name, so it must be unique within its table and made of
  // letters, digits and underscores only, or googletest refuses it.
  const char *name;
  // The words after the program name, which parsed() puts in front itself. An empty string here is
  // a real, empty argument and not a missing one.
  std::vector<std::string> args;
  Action action;
  // Expected empty unless the action is run, even where the command line names a device:
  // {"--list", "D", "F"} must leave it empty.
  std::string device;
  // Compared with its length, so a single zero byte, one(0x00), is different from the empty string
  // that bad usage, help and list leave.
  std::string data;
  // Zero stands both for "-w 0" and for no wait at all. It is also expected for help and bad usage
  // after a good wait: "-w 2 --help" gives 0s, not 2s.
  std::chrono::seconds wait;
  // The message without the "mirolet: " in front and the newline behind, which usage_error() adds.
  // Empty for each action but bad_usage. Where a word is quoted, control characters are expected
  // escaped, so the byte 0x1b shows as the four characters \x1b.
  std::string problem;
};
// Found by googletest through argument-dependent lookup, so it must stay in the namespace of the
// type it prints. Without it a failure would show the case as raw bytes.
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

// Holds no state. It is instantiated twice, as Cases and as Byte, and those prefixes keep the test
// names of the two tables apart.
class Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Parse, ReadsWhatTheUserAskedFor) {
  const auto &c = GetParam();
  const mirolet::Arguments got = parsed(c.args);
  // These checks do not stop at the first mismatch, so one failing case shows at once which of the
  // fields are off.
  EXPECT_EQ(got.action, c.action);
  EXPECT_EQ(got.problem, c.problem);
  EXPECT_EQ(got.device, c.device);
  EXPECT_EQ(got.data, c.data);
  EXPECT_EQ(got.wait, c.wait);
}

// Begins with a blank because the option goes in front as it was typed, "-w" or "--wait". When a
// value was given, ", not '...'" follows; when the option was the last word, the message ends
// here. The upper limit is one day, 24 * 3600.
const std::string range = " takes a whole number of seconds from 0 to 86400";

// Options end at the first plain word or at "--", which is why the "--wait" without a value in
// extra_ignored does no harm, and why "--help" can be a device. A wait takes the next word
// whatever it looks like, so "--wait /dev/ttyS0 F" complains about the device path. Digits are
// read as decimal, so "010" is ten and not eight. The value in wait_huge is above
// 18446744073709551615, the largest 64-bit number, and must be refused rather than wrap round into
// the range.
INSTANTIATE_TEST_SUITE_P(
    Cases, Parse,
    testing::Values(
        ParseCase{"plain",
                  {"/dev/ttyS0", "F"},
                  Action::run,
                  "/dev/ttyS0",
                  "F",
                  0s,
                  ""},
        ParseCase{"extra_ignored",
                  {"D", "F", "x", "--wait"},
                  Action::run,
                  "D",
                  "F",
                  0s,
                  ""},
        ParseCase{"long_wait",
                  {"--wait", "30", "D", "F"},
                  Action::run,
                  "D",
                  "F",
                  30s,
                  ""},
        ParseCase{
            "short_wait", {"-w", "5", "D", "F"}, Action::run, "D", "F", 5s, ""},
        ParseCase{"joined_wait",
                  {"--wait=7", "D", "F"},
                  Action::run,
                  "D",
                  "F",
                  7s,
                  ""},
        ParseCase{"longest_wait",
                  {"-w", "86400", "D", "F"},
                  Action::run,
                  "D",
                  "F",
                  86400s,
                  ""},
        ParseCase{
            "zero_wait", {"-w", "0", "D", "F"}, Action::run, "D", "F", 0s, ""},
        ParseCase{"leading_zeros",
                  {"-w", "010", "D", "F"},
                  Action::run,
                  "D",
                  "F",
                  10s,
                  ""},
        ParseCase{"last_wait_wins",
                  {"-w", "3", "--wait", "4", "D", "F"},
                  Action::run,
                  "D",
                  "F",
                  4s,
                  ""},
        ParseCase{"wait_then_end",
                  {"-w", "2", "--", "-odd", "F"},
                  Action::run,
                  "-odd",
                  "F",
                  2s,
                  ""},
        ParseCase{
            "dash_is_a_device", {"-", "F"}, Action::run, "-", "F", 0s, ""},
        ParseCase{"end_of_options",
                  {"--", "--help", "F"},
                  Action::run,
                  "--help",
                  "F",
                  0s,
                  ""},
        ParseCase{"help_after_wait",
                  {"-w", "2", "--help"},
                  Action::help,
                  "",
                  "",
                  0s,
                  ""},
        ParseCase{
            "list_first", {"--list", "D", "F"}, Action::list, "", "", 0s, ""},
        ParseCase{"wait_missing",
                  {"--wait"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "--wait" + range},
        ParseCase{"short_wait_missing",
                  {"-w"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "-w" + range},
        ParseCase{"wait_negative",
                  {"-w", "-1", "D", "F"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "-w" + range + ", not '-1'"},
        ParseCase{"wait_fraction",
                  {"--wait", "1.5x", "D", "F"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "--wait" + range + ", not '1.5x'"},
        ParseCase{"wait_word",
                  {"--wait=abc", "D", "F"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "--wait" + range + ", not 'abc'"},
        ParseCase{"wait_empty",
                  {"--wait=", "D", "F"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "--wait" + range + ", not ''"},
        ParseCase{"wait_plus",
                  {"-w", "+5", "D", "F"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "-w" + range + ", not '+5'"},
        ParseCase{"wait_blank",
                  {"-w", " 5", "D", "F"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "-w" + range + ", not ' 5'"},
        ParseCase{"wait_over_a_day",
                  {"-w", "86401", "D", "F"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "-w" + range + ", not '86401'"},
        ParseCase{"wait_huge",
                  {"-w", "99999999999999999999", "D", "F"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "-w" + range + ", not '99999999999999999999'"},
        ParseCase{"wait_takes_the_device",
                  {"--wait", "/dev/ttyS0", "F"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "--wait" + range + ", not '/dev/ttyS0'"},
        ParseCase{"unknown_long",
                  {"--verbose", "/dev/ttyS0", "F"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "unknown option '--verbose'"},
        ParseCase{"unknown_short",
                  {"-x", "D", "F"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "unknown option '-x'"},
        ParseCase{"unknown_after_wait",
                  {"-w", "1", "-x", "D", "F"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "unknown option '-x'"},
        ParseCase{"wait_then_nothing",
                  {"-w", "1"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "DEVICE and DATA are missing"},
        ParseCase{"wait_then_device",
                  {"-w", "1", "D"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "DATA is missing"}),
    [](const auto &info) { return std::string{info.param.name}; });

// --byte N: the byte by value, in place of DATA; DEVICE alone follows.
const std::string byte_range =
    "--byte takes a byte from 0 to 255 (no leading zero) or 0x0 to 0xff";
// The constructor with a count gives a string of length one for a zero byte too, where a C string
// would come out empty. The cast keeps the bits: where char is signed, 0x80 is stored as -128 and
// still compares equal to the same byte in the parsed data.
std::string one(unsigned char byte) {
  return std::string(1, static_cast<char>(byte));
}

// N alone, given as "--byte N" and as "--byte=N": the byte it is, or none
// for bad usage that names N as it was typed.
struct ByteCase {
  const char *name;
  // Goes into the command line and, for a refused value, into the expected message unchanged. A
  // text with control characters would not match, as the tool escapes them; such a case belongs in
  // the Byte table of Parse.
  std::string text;
  // Optional because no byte value is free to mean "refused": 0x00 and 0xff are both valid
  // results.
  std::optional<unsigned char> byte;
};
void PrintTo(const ByteCase &c, std::ostream *os) { *os << c.name; }

class ByteValue : public testing::TestWithParam<ByteCase> {};

TEST_P(ByteValue, IsOneByteOrBadUsage) {
  const auto &c = GetParam();
  // The two spellings must agree in each case. For the empty text they are an empty word of its
  // own and a "--byte=" with nothing behind the sign, and both have to be reported as not ''.
  for (const auto &args : {std::vector<std::string>{"--byte", c.text, "D"},
                           std::vector<std::string>{"--byte=" + c.text, "D"}}) {
    // Adds "--byte" or "--byte=N" to a failure, which tells the two rounds of the loop apart, as
    // the name of the case is the same in both.
    SCOPED_TRACE(args.front());
    const mirolet::Arguments got = parsed(args);
    // Asks whether a byte is expected, not whether it is nonzero: "0" holds 0x00 and takes this
    // branch.
    if (c.byte) {
      EXPECT_EQ(got.action, Action::run);
      EXPECT_EQ(got.problem, "");
      EXPECT_EQ(got.device, "D");
      EXPECT_EQ(got.data, one(*c.byte));
    } else {
      EXPECT_EQ(got.action, Action::bad_usage);
      // The message names the option as "--byte" for the joined spelling too, with the value apart
      // from it in the quotes.
      EXPECT_EQ(got.problem, byte_range + ", not '" + c.text + "'");
      // A refused value must leave nothing behind: "12x" may not pass on the 12 read before the
      // junk.
      EXPECT_EQ(got.data, "");
    }
  }
}

// Decimal takes no leading zero, so "010" is refused here although a wait reads it as ten.
// Hexadecimal needs its prefix and one or two digits in either case, so "0x09" is good but "0x001"
// is not, small as its value is. The large numbers catch a result cut to its low bits before the
// range check: 256 would become 0, 1000 would become 232, and 4294967296, which is 2 to the power
// of 32, would become 0 in a 32-bit count.
INSTANTIATE_TEST_SUITE_P(
    Values, ByteValue,
    testing::Values(ByteCase{"zero", "0", 0x00}, ByteCase{"one", "1", 0x01},
                    ByteCase{"two_digits", "10", 0x0a},
                    ByteCase{"c1", "128", 0x80},
                    ByteCase{"largest", "255", 0xff},
                    ByteCase{"hex_two_zeros", "0x00", 0},
                    ByteCase{"hex_one_zero", "0x0", 0x00},
                    ByteCase{"hex_one_digit", "0xa", 0x0a},
                    ByteCase{"hex_upper_x", "0X7f", 0x7f},
                    ByteCase{"hex_upper_digits", "0xFF", 0xff},
                    ByteCase{"hex_mixed_case", "0XaB", 0xab},
                    ByteCase{"hex_leading_zero", "0x09", 0x09},
                    ByteCase{"over_255", "256", std::nullopt},
                    ByteCase{"far_over", "1000", std::nullopt},
                    ByteCase{"past_32_bits", "4294967296", std::nullopt},
                    ByteCase{"minus", "-1", std::nullopt},
                    ByteCase{"minus_zero", "-0", std::nullopt},
                    ByteCase{"plus", "+1", std::nullopt},
                    ByteCase{"leading_zero", "010", std::nullopt},
                    ByteCase{"two_zeros", "00", std::nullopt},
                    ByteCase{"hex_prefix_alone", "0x", std::nullopt},
                    ByteCase{"upper_hex_prefix_alone", "0X", std::nullopt},
                    ByteCase{"hex_over_255", "0x100", std::nullopt},
                    ByteCase{"hex_three_digits", "0x001", std::nullopt},
                    ByteCase{"hex_minus", "0x-1", std::nullopt},
                    ByteCase{"hex_plus", "0x+1", std::nullopt},
                    ByteCase{"hex_blank", "0x 1", std::nullopt},
                    ByteCase{"hex_not_a_digit", "0x1g", std::nullopt},
                    ByteCase{"hex_prefix_doubled", "0x0x1", std::nullopt},
                    ByteCase{"hex_without_prefix", "ff", std::nullopt},
                    ByteCase{"octal_prefix", "0o7", std::nullopt},
                    ByteCase{"fraction", "1.0", std::nullopt},
                    ByteCase{"blank_before", " 1", std::nullopt},
                    ByteCase{"blank_after", "1 ", std::nullopt},
                    ByteCase{"empty", "", std::nullopt},
                    ByteCase{"a_character", "A", std::nullopt},
                    ByteCase{"trailing_junk", "12x", std::nullopt}),
    [](const auto &info) { return std::string{info.param.name}; });

// --byte among the other arguments.
INSTANTIATE_TEST_SUITE_P(
    Byte, Parse,
    testing::Values(
        ParseCase{"last_byte_wins",
                  {"--byte", "1", "--byte=2", "D"},
                  Action::run,
                  "D",
                  one(0x02),
                  0s,
                  ""},
        ParseCase{"with_wait",
                  {"--byte", "9", "-w", "3", "D"},
                  Action::run,
                  "D",
                  one(0x09),
                  3s,
                  ""},
        ParseCase{"then_end_of_options",
                  {"--byte", "0", "--", "-odd"},
                  Action::run,
                  "-odd",
                  one(0x00),
                  0s,
                  ""},
        ParseCase{"device_like_a_value",
                  {"--byte", "0", "0x41"},
                  Action::run,
                  "0x41",
                  one(0x00),
                  0s,
                  ""},
        ParseCase{"list_after",
                  {"--byte", "0", "--list"},
                  Action::list,
                  "",
                  "",
                  0s,
                  ""},
        ParseCase{
            "help_after", {"--byte", "0", "-h"}, Action::help, "", "", 0s, ""},
        ParseCase{"bad_before_list",
                  {"--byte", "256", "--list"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  byte_range + ", not '256'"},
        ParseCase{"bad_after_a_good_one",
                  {"--byte", "1", "--byte", "x", "D"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  byte_range + ", not 'x'"},
        ParseCase{"shown_escaped",
                  {"--byte", "1\x1b[2J", "D"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  byte_range + ", not '1\\x1b[2J'"},
        ParseCase{"value_missing",
                  {"--byte"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  byte_range},
        ParseCase{"takes_the_device",
                  {"--byte", "/dev/ttyS0"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  byte_range + ", not '/dev/ttyS0'"},
        ParseCase{"device_missing",
                  {"--byte", "0"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "DEVICE is missing"},
        ParseCase{"device_missing_after_end",
                  {"--byte", "0", "--"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "DEVICE is missing"},
        ParseCase{"device_empty",
                  {"--byte", "0", ""},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "DEVICE is empty"},
        ParseCase{"data_too",
                  {"--byte", "0", "D", "F"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "--byte takes the place of DATA, but DATA 'F' is given too"},
        ParseCase{"data_too_shown_escaped",
                  {"--byte=0", "D", "\x1b[2J", "x"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "--byte takes the place of DATA, but DATA '\\x1b[2J' is "
                  "given too"},
        ParseCase{"unknown_close_to_it",
                  {"--bytes", "0", "D"},
                  Action::bad_usage,
                  "",
                  "",
                  0s,
                  "unknown option '--bytes'"}),
    [](const auto &info) { return std::string{info.param.name}; });

TEST(Help, NamesEveryOptionAfterTheUsageLine) {
  const std::string help = mirolet::help_text();
  EXPECT_TRUE(help.starts_with(
      "usage: mirolet DEVICE DATA, or mirolet --byte N DEVICE\n"))
      << help;
  // Each entry is searched for letter by letter, including the name of its value, so a renamed
  // placeholder fails here. The two blanks after the last "--" make it match the entry for the end
  // of options, not the start of a long option.
  for (const char *option :
       {"-w, --wait SECONDS", "--byte N", "-l, --list", "-c, --check DEVICE",
        "--json", "-h, --help", "--version", "--  "}) {
    // The stream adds the option that was not found, since the loop's checks all share one line.
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

// A mistake is answered in two lines, the usage line and what was wrong;
// the rest of the help stays behind --help.
TEST(UsageError, IsTheUsageLineAndTheProblemOnly) {
  // The argument is a text as parse leaves it in problem. The first line is the one the help
  // begins with, so a new usage line has to be changed in both tests.
  EXPECT_EQ(mirolet::usage_error("DATA is missing"),
            "usage: mirolet DEVICE DATA, or mirolet --byte N DEVICE\n"
            "mirolet: DATA is missing\n");
  // Quotes within the problem come out as they are, with nothing quoted a second time.
  EXPECT_EQ(mirolet::usage_error("unknown option '-x'"),
            "usage: mirolet DEVICE DATA, or mirolet --byte N DEVICE\n"
            "mirolet: unknown option '-x'\n");
}

// --check and --json: which device, whether JSON, and what is bad usage.
struct ReportCase {
  const char *name;
  std::vector<std::string> args;
  Action action;
  // The DEVICE given to --check. It stays empty for list and for bad usage, also when a device was
  // read before or after the mistake.
  std::string device;
  // False in the bad usage rows even if --json was given, as in {"--json", "D", "F"}. After "--"
  // the word is no longer an option, so check_json_after_end expects false as well.
  bool json;
  // Names the option as typed, so a missing device gives "-c takes a DEVICE" or "--check takes a
  // DEVICE".
  std::string problem;
};
void PrintTo(const ReportCase &c, std::ostream *os) { *os << c.name; }

class Report : public testing::TestWithParam<ReportCase> {};

// Leaves data and wait uncompared: byte_then_check says only that the byte does not get in the way
// of the check.
TEST_P(Report, ReadsCheckAndJson) {
  const auto &c = GetParam();
  const mirolet::Arguments got = parsed(c.args);
  EXPECT_EQ(got.action, c.action);
  EXPECT_EQ(got.device, c.device);
  EXPECT_EQ(got.json, c.json);
  EXPECT_EQ(got.problem, c.problem);
}

// Unlike a wait, --check does not simply take the next word: it steps over --json to reach D, yet
// accepts "-x" as a device. If --json is all that follows, the device is missing, while "--check="
// does give one, an empty one, and gets a different message. --json may stand before or after the
// action it belongs to, so whether it fits can be decided only once the options have been read;
// with a plain run it is bad usage.
INSTANTIATE_TEST_SUITE_P(
    Cases, Report,
    testing::Values(
        ReportCase{"check", {"--check", "D"}, Action::check, "D", false, ""},
        ReportCase{"check_short", {"-c", "D"}, Action::check, "D", false, ""},
        ReportCase{
            "check_joined", {"--check=D"}, Action::check, "D", false, ""},
        ReportCase{"check_json_after",
                   {"--check", "D", "--json"},
                   Action::check,
                   "D",
                   true,
                   ""},
        ReportCase{"check_json_before",
                   {"--json", "--check", "D"},
                   Action::check,
                   "D",
                   true,
                   ""},
        ReportCase{"check_json_between",
                   {"--check", "--json", "D"},
                   Action::check,
                   "D",
                   true,
                   ""},
        ReportCase{"check_device_like_option",
                   {"--check", "-x"},
                   Action::check,
                   "-x",
                   false,
                   ""},
        ReportCase{"check_json_after_end",
                   {"--check", "D", "--", "--json"},
                   Action::check,
                   "D",
                   false,
                   ""},
        ReportCase{"check_missing",
                   {"--check"},
                   Action::bad_usage,
                   "",
                   false,
                   "--check takes a DEVICE"},
        ReportCase{"check_only_json",
                   {"-c", "--json"},
                   Action::bad_usage,
                   "",
                   false,
                   "-c takes a DEVICE"},
        ReportCase{"check_empty",
                   {"--check="},
                   Action::bad_usage,
                   "",
                   false,
                   "DEVICE is empty"},
        // --byte before them is read as --wait is: a good one is no
        // matter, a bad one bad usage.
        ReportCase{"byte_then_check",
                   {"--byte", "0", "--check", "D"},
                   Action::check,
                   "D",
                   false,
                   ""},
        ReportCase{"bad_byte_then_check",
                   {"--byte=0x", "-c", "D"},
                   Action::bad_usage,
                   "",
                   false,
                   "--byte takes a byte from 0 to 255 (no leading zero) or "
                   "0x0 to 0xff, not '0x'"},
        ReportCase{
            "list_json", {"--list", "--json"}, Action::list, "", true, ""},
        ReportCase{"json_list", {"--json", "-l"}, Action::list, "", true, ""},
        ReportCase{"list_text", {"-l", "x"}, Action::list, "", false, ""},
        ReportCase{"json_with_run",
                   {"--json", "D", "F"},
                   Action::bad_usage,
                   "",
                   false,
                   "--json goes with --list or --check"}),
    [](const auto &info) { return std::string{info.param.name}; });

} // namespace
