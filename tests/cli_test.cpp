/*
 * Checks the command line reader with tables of argument lists and the results they must give, and
 * the help and usage texts by direct comparison. A table row goes through parsed(), which builds
 * an argv with the program name in front, and the parameterised test then compares the returned
 * Arguments field by field. The rows share no mutable state, so they can run in any order.
 */
#include "cli.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using mirolet::Action;
using namespace std::chrono_literals;

// Turns the words of a row into the argv form that parse takes. The list comes by value because
// the program name is added and parse gets non-const char pointers. Those pointers reach into
// words and end with it when this function returns.
mirolet::Arguments parsed(std::vector<std::string> words) {
  // The name goes in before any pointer is taken: inserting moves the strings, and a short string
  // may keep its characters inside the object, so pointers collected earlier could be left
  // dangling.
  words.insert(words.begin(), "mirolet");
  std::vector<char *> argv;
  // By reference, since a copy would die at the end of each turn and leave its pointer in argv
  // dangling.
  for (auto &word : words) {
    argv.push_back(word.data());
  }
  return mirolet::parse(argv);
}

struct ParseCase {
  const char *name;
  std::vector<std::string> args;
  Action action;
  // Empty in rows that do not end in a run, even when a device was on the line: "-w 1 D" is bad
  // usage for want of DATA, and D is not reported.
  std::string device;
  std::string data;
  // 0s stands for no --wait as well as for an explicit 0. Help and bad usage rows expect it even
  // after a valid wait: "-w 2 --help" gives 0s, not 2s.
  std::chrono::seconds wait;
  // The exact message, without program name or newline; empty unless the action is bad_usage.
  std::string problem;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase.
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

class Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Parse, ReadsWhatTheUserAskedFor) {
  const auto &c = GetParam();
  const mirolet::Arguments got = parsed(c.args);
  EXPECT_EQ(got.action, c.action);
  EXPECT_EQ(got.problem, c.problem);
  EXPECT_EQ(got.device, c.device);
  EXPECT_EQ(got.data, c.data);
  EXPECT_EQ(got.wait, c.wait);
}

// Shared tail of the wait messages. It starts with a space because rows put the option in front as
// the user spelled it, and some add the rejected word: "-w" + range + ", not '+5'". It is a
// std::string because two literals cannot be joined with +.
const std::string range = " takes a whole number of seconds from 0 to 86400";

// Options end at the first word that is not one, so in "D F x --wait" the late --wait is an extra
// word, not an option lacking its value. Digits are decimal: "010" is 10 s, not octal 8. Both 0
// and 86400 are accepted, 86401 is refused. A wait with no word after it gets the message without
// ", not", while "--wait=" has an empty value and gets ", not ''". The lambda makes test names
// from the row names, so these must be unique and hold only letters, digits and underscores.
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

// Ties the two texts together: the usage error is expected to be the help text with one line put
// in, so a change to the help carries over to the error.
TEST(Help, NamesEveryOptionAfterTheUsageLine) {
  const std::string help = mirolet::help_text();
  EXPECT_TRUE(help.starts_with("usage: mirolet DEVICE DATA\n")) << help;
  // The two spaces after the last "--" make it match the entry for the bare marker; "--" alone
  // would be found in "--json" as well.
  for (const char *option :
       {"-w, --wait SECONDS", "-l, --list", "-c, --check DEVICE", "--json",
        "-h, --help", "--version", "--  "}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
  // The usage line ends at index 26, so substr(27) is the rest of the help, and the problem goes
  // between the two. Were there no newline, npos + 1 would wrap to 0 and substr would not throw.
  EXPECT_EQ(mirolet::usage_error("DATA is missing"),
            "usage: mirolet DEVICE DATA\nmirolet: DATA is missing\n" +
                help.substr(help.find('\n') + 1));
}

// --check and --json: which device, whether JSON, and what is bad usage.
struct ReportCase {
  const char *name;
  std::vector<std::string> args;
  Action action;
  std::string device;
  // False on bad usage even when --json was given, as in "--json D F".
  bool json;
  std::string problem;
};
void PrintTo(const ReportCase &c, std::ostream *os) { *os << c.name; }

class Report : public testing::TestWithParam<ReportCase> {};

TEST_P(Report, ReadsCheckAndJson) {
  const auto &c = GetParam();
  const mirolet::Arguments got = parsed(c.args);
  EXPECT_EQ(got.action, c.action);
  EXPECT_EQ(got.device, c.device);
  EXPECT_EQ(got.json, c.json);
  EXPECT_EQ(got.problem, c.problem);
}

// --check takes the next word as its device even when it looks like an option, as "-x" does, but
// --json is still read as the flag: "--check --json D" checks D. After "--" it is an ordinary word
// and leaves json false. No word at all gives "takes a DEVICE", the empty one in "--check=" gives
// "DEVICE is empty". The prefix Cases can be used twice because the full name includes the suite:
// Cases/Parse and Cases/Report.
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
