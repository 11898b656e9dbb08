// What the tool says without sending: usage errors, help and version,
// the listing of nothing, output that cannot be written, the journal's
// priority marks, and arguments echoed safely.
#include "harness.hpp"
#include "serial/ports.hpp"

#include <sstream>

namespace {

// Starts the tool as a child process with chosen arguments and compares its exit status, standard
// output and standard error with fixed text. Tables of cases feed the parameterized tests through
// GetParam, and small helpers build the expected messages from a shared usage line, so the tables
// state only what differs. Where a test must show that a line was left alone or did get its byte,
// it makes a pseudo-terminal and reads the other side after the run. The journal tests repeat
// several of the plain runs with a stream named, and expect the same text with a priority mark
// added.
struct UsageCase {
  const char *name;
  // An element that is exactly "PTY" is a placeholder for the path of the test's pseudo-terminal;
  // the rest are passed on as they stand.
  std::vector<std::string> args;
  // In the table, 2 goes with every usage error and 0 with help and version.
  int status;
  // Compared with the text before the first newline only, so that help may go on after its usage
  // line. Usage errors leave it empty, as their text belongs on standard error.
  std::string out_first_line;
  // All of standard error: for bad usage, the usage line and what was
  // wrong, and nothing else.
  std::string err;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it, a failing case would be shown as a dump of the struct's bytes instead of its
// name.
void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.name; }

class Usage : public testing::TestWithParam<UsageCase> {};

TEST_P(Usage, AnswersWithoutTouchingAnyDevice) {
  Pty pty;
  // Taken before the run, since a tool that opened the line and set its mode could leave other
  // attributes behind even if it sent nothing.
  const termios before = pty.attributes();
  std::vector<std::string> args = GetParam().args;
  // The path is known only once the pseudo-terminal exists, long after the table was built, so it
  // is put in here. GetParam gives a const case, hence the copy: {"--byte", "256", "PTY"} keeps
  // its first two elements and gets the real path as its third.
  for (auto &arg : args) {
    if (arg == "PTY") {
      arg = pty.path;
    }
  }
  const Outcome outcome = run({.args = args});
  EXPECT_EQ(exit_code(outcome.status), GetParam().status);
  // With no newline in the output, find gives npos and substr takes the whole text, so an empty
  // output compares equal to an empty expectation.
  EXPECT_EQ(outcome.out.substr(0, outcome.out.find('\n')),
            GetParam().out_first_line);
  EXPECT_EQ(outcome.err, GetParam().err);
  EXPECT_TRUE(same_attributes(pty.attributes(), before));
  EXPECT_EQ(pty.received(), "");
}

// Gives the two lines of a usage error, each with its newline: "DATA is empty" becomes the usage
// line, then "mirolet: DATA is empty". The result is compared with the whole of standard error, so
// an extra line fails the case.
const std::string usage_and(const std::string &problem) {
  return std::string{usage_line} + "\nmirolet: " + problem + "\n";
}

// The byte cases sit at the edges of what is taken: 256 and 0x100 are the first values past 255,
// 010 is refused rather than read as octal or decimal, and 0x has no digits. An option with no
// value at all gets the message without its ", not '...'" ending. Help wins even over an
// incomplete command: "--byte 0 --help" names no device and still exits with 0. Case names become
// test names, so they keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Arguments, Usage,
    testing::Values(
        UsageCase{"none", {}, 2, "", usage_and("DEVICE and DATA are missing")},
        UsageCase{"device_only", {"PTY"}, 2, "", usage_and("DATA is missing")},
        UsageCase{"empty_data", {"PTY", ""}, 2, "", usage_and("DATA is empty")},
        UsageCase{
            "empty_device", {"", "x"}, 2, "", usage_and("DEVICE is empty")},
        UsageCase{"only_end_of_options",
                  {"--"},
                  2,
                  "",
                  usage_and("DEVICE and DATA are missing")},
        UsageCase{"end_of_options_and_device",
                  {"--", "PTY"},
                  2,
                  "",
                  usage_and("DATA is missing")},
        UsageCase{"unknown_option",
                  {"--verbose", "PTY", "F"},
                  2,
                  "",
                  usage_and("unknown option '--verbose'")},
        UsageCase{"unknown_short_option",
                  {"-x", "PTY", "F"},
                  2,
                  "",
                  usage_and("unknown option '-x'")},
        UsageCase{"wait_not_a_number",
                  {"--wait", "1.5x", "PTY", "F"},
                  2,
                  "",
                  usage_and("--wait takes a whole number of seconds from 0 "
                            "to 86400, not '1.5x'")},
        UsageCase{"wait_without_seconds",
                  {"-w"},
                  2,
                  "",
                  usage_and("-w takes a whole number of seconds from 0 to "
                            "86400")},
        UsageCase{"byte_over_255",
                  {"--byte", "256", "PTY"},
                  2,
                  "",
                  usage_and(byte_range + ", not '256'")},
        UsageCase{"byte_leading_zero",
                  {"--byte", "010", "PTY"},
                  2,
                  "",
                  usage_and(byte_range + ", not '010'")},
        UsageCase{"byte_hex_prefix_alone",
                  {"--byte=0x", "PTY"},
                  2,
                  "",
                  usage_and(byte_range + ", not '0x'")},
        UsageCase{"byte_hex_over_255",
                  {"--byte", "0x100", "PTY"},
                  2,
                  "",
                  usage_and(byte_range + ", not '0x100'")},
        UsageCase{
            "byte_without_value", {"--byte"}, 2, "", usage_and(byte_range)},
        UsageCase{"byte_without_device",
                  {"--byte", "0"},
                  2,
                  "",
                  usage_and("DEVICE is missing")},
        UsageCase{"byte_and_data",
                  {"--byte", "0", "PTY", "F"},
                  2,
                  "",
                  usage_and("--byte takes the place of DATA, but DATA 'F' "
                            "is given too")},
        UsageCase{
            "help_after_byte", {"--byte", "0", "--help"}, 0, usage_line, ""},
        UsageCase{"short_help", {"-h"}, 0, usage_line, ""},
        UsageCase{"long_help", {"--help"}, 0, usage_line, ""},
        UsageCase{
            "help_before_a_run", {"--help", "PTY", "x"}, 0, usage_line, ""},
        UsageCase{
            "short_help_before_a_run", {"-h", "PTY", "x"}, 0, usage_line, ""},
        UsageCase{"version", {"--version"}, 0, "mirolet " MIROLET_VERSION, ""},
        UsageCase{"version_before_a_run",
                  {"--version", "PTY", "x"},
                  0,
                  "mirolet " MIROLET_VERSION,
                  ""}),
    [](const auto &info) { return std::string{info.param.name}; });

TEST(Run, ListingNothingSaysSoAndSucceeds) {
  if (!root()) {
    GTEST_SKIP() << "needs root: hides /sys in a mount namespace";
  }
  // An empty tmpfs over /sys leaves the tool no device to find, whatever the machine has. An empty
  // list is a success, and its message goes to standard error, so a script reading standard output
  // gets nothing.
  const Outcome outcome =
      run({.args = {"--list"}, .mounts = {{"tmpfs", "/sys"}}});
  EXPECT_EQ(exit_code(outcome.status), 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "no serial devices found\n");

  // The message is marked as priority err here even though the run succeeds with status 0: the
  // mark depends on the stream, not on the exit status.
  const Outcome journal = run({.args = {"--list"},
                               .mounts = {{"tmpfs", "/sys"}},
                               .journal_stream = "ERR"});
  EXPECT_EQ(exit_code(journal.status), 0);
  EXPECT_EQ(journal.out, "");
  EXPECT_EQ(journal.err, "<3>no serial devices found\n");
}

// Without the "--", a name with a leading dash would be refused as an unknown option with status
// 2. Status 1 and the echoed name show that it was taken as the device and failed only at the
// open. This relies on no file called -odd-name in the working directory.
TEST(Run, EndOfOptionsMakesTheNextArgumentTheDevice) {
  const Outcome odd = run({.args = {"--", "-odd-name", "F"}});
  EXPECT_EQ(exit_code(odd.status), 1);
  EXPECT_EQ(odd.out, line1("-odd-name", "F") + "\n");
  expect_stamped(odd.err, "no such file or directory");

  // The same form with a real line: "--" is dropped and not counted as an argument, so the path is
  // still the device and F still the data.
  Pty pty;
  const Outcome sent = run({.args = {"--", pty.path, "F"}});
  EXPECT_EQ(exit_code(sent.status), 0) << sent.err;
  EXPECT_EQ(sent.out.substr(0, sent.out.find('\n')), line1(pty.path, "F"));
  EXPECT_EQ(pty.received(1s), "F");
}

// What --help, --version and --list print is their whole result: output
// that cannot be written is a failure, as for any command-line tool.
class UnwritableOutput : public testing::TestWithParam<const char *> {};

TEST_P(UnwritableOutput, IsReportedWithExitStatusOne) {
  // With no device, --list puts its message on standard error and never writes to standard output,
  // so there would be no failed write to report. The search is made in the test's own process, on
  // the real root.
  if (std::string{GetParam()} == "--list" && serial::list_ports("/").empty()) {
    GTEST_SKIP() << "no serial device on this machine: --list writes nothing "
                    "to standard output";
  }
  // Every write to /dev/full fails with ENOSPC, which gives the error text expected below. The
  // device takes the open itself without complaint, so the failure shows only when the output is
  // written.
  const Outcome outcome =
      run({.args = {GetParam()}, .stdout_path = "/dev/full"});
  EXPECT_EQ(exit_code(outcome.status), 1);
  EXPECT_EQ(outcome.err, "mirolet: error writing to standard output: no "
                         "space left on device\n");
}

INSTANTIATE_TEST_SUITE_P(Options, UnwritableOutput,
                         testing::Values("--help", "--version", "--list"),
                         [](const auto &info) {
                           // Skips the two dashes, which a test name may not contain: "--help"
                           // becomes "help". Each value in the list must therefore begin with two
                           // characters that can be dropped.
                           return std::string{info.param + 2};
                         });

// Under systemd, standard error is a stream to the journal that
// $JOURNAL_STREAM names. There every line on it begins with "<3>", which
// journald takes for priority err and strips; anywhere else, and on
// standard output always, each line is what it is without the journal.
struct JournalCase {
  const char *name;
  // No value leaves the variable unset, which is a different case from an empty string; the table
  // has both.
  std::optional<std::string> journal_stream;
  // Whether lines on standard error are expected to begin with "<3>".
  bool marked;
};
void PrintTo(const JournalCase &c, std::ostream *os) { *os << c.name; }

class Journal : public testing::TestWithParam<JournalCase> {
protected:
  // What standard error holds for text: marked or not, as the case says.
  static std::string expected(const std::string &text) {
    // Marks only the start of the text, so it must be given one line at a time. A usage error has
    // two lines and needs two calls, or its second line would be expected without a mark.
    return GetParam().marked ? "<3>" + text : text;
  }
};

// The parent directory is missing too, so the open fails in the same way for root and for an
// ordinary user, and no device is needed.
constexpr const char *missing_device = "/nonexistent/ttyUSB0";

TEST_P(Journal, MarksTheFailureLineOnlyWhereStandardErrorIsTheJournal) {
  const Outcome outcome = run({.args = {missing_device, "x"},
                               .journal_stream = GetParam().journal_stream});
  EXPECT_EQ(exit_code(outcome.status), 1);
  EXPECT_EQ(outcome.out, line1(missing_device, "x") + "\n");
  // Checked and then cut off, so that expect_stamped gets the line as it would be without the
  // journal. Where no mark is due, this is empty, the check passes at once and the whole text goes
  // on.
  const std::string mark = GetParam().marked ? "<3>" : "";
  ASSERT_EQ(outcome.err.substr(0, mark.size()), mark) << outcome.err;
  expect_stamped(outcome.err.substr(mark.size()), "no such file or directory");
}

TEST_P(Journal, MarksBothLinesOfAUsageError) {
  // No arguments at all, which is the shortest way to a usage error.
  const Outcome none = run({.journal_stream = GetParam().journal_stream});
  EXPECT_EQ(exit_code(none.status), 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, expected(std::string{usage_line} + "\n") +
                          expected("mirolet: DEVICE and DATA are missing\n"));

  // A unit's settings give --wait and --byte their values.
  const Outcome wait = run({.args = {"--wait", "soon", missing_device, "x"},
                            .journal_stream = GetParam().journal_stream});
  EXPECT_EQ(exit_code(wait.status), 2);
  EXPECT_EQ(wait.err, expected(std::string{usage_line} + "\n") +
                          expected("mirolet: --wait takes a whole number of "
                                   "seconds from 0 to 86400, not 'soon'\n"));
  const Outcome byte = run({.args = {"--byte", "0x100", missing_device},
                            .journal_stream = GetParam().journal_stream});
  EXPECT_EQ(exit_code(byte.status), 2);
  EXPECT_EQ(byte.err,
            expected(std::string{usage_line} + "\n") +
                expected("mirolet: " + byte_range + ", not '0x100'\n"));
}

// The variable counts only if it names standard error exactly; naming standard output is not
// enough. The blank and sign cases matter because C's number parsers, such as strtoul, skip
// leading blanks and accept a plus sign, so a loose reading would take " ERR" or "+ERR" for a
// match. Text or a further number after the match must spoil it as well.
INSTANTIATE_TEST_SUITE_P(
    Streams, Journal,
    testing::Values(JournalCase{"standard_error", "ERR", true},
                    JournalCase{"unset", std::nullopt, false},
                    JournalCase{"standard_output", "OUT", false},
                    JournalCase{"another_stream", "0:0", false},
                    JournalCase{"empty", "", false},
                    JournalCase{"garbage", "journal", false},
                    JournalCase{"text_after", "ERRx", false},
                    JournalCase{"blank_before", " ERR", false},
                    JournalCase{"blank_after", "ERR ", false},
                    JournalCase{"sign", "+ERR", false},
                    JournalCase{"third_number", "ERR:1", false}),
    [](const auto &info) { return std::string{info.param.name}; });

// Both of a unit's outputs on its one stream to the journal, as systemd
// connects them by default: the progress lines stay as they are, at the
// unit's own priority; only the failure line is marked.
TEST(Run, NeverMarksAProgressLineInTheJournal) {
  Pty pty;
  // Standard output is joined to standard error, so everything arrives in sent.err in the order
  // written, and sent.out must stay empty.
  const Outcome sent = run({.args = {pty.path, "j"},
                            .journal_stream = "ERR",
                            .stdout_on_stderr = true});
  EXPECT_EQ(exit_code(sent.status), 0) << sent.err;
  EXPECT_EQ(sent.out, "");
  std::istringstream lines{sent.err};
  std::vector<std::string> progress;
  for (std::string line; std::getline(lines, line);) {
    progress.push_back(line);
  }
  // Has to stop the test on a mismatch, since the lines below index the vector up to 4.
  ASSERT_EQ(progress.size(), 5U) << sent.err;
  EXPECT_EQ(progress[0], line1(pty.path, "j"));
  // Only the beginning is compared; what follows "took " is left open.
  EXPECT_TRUE(progress[1].starts_with("mirolet :: took ")) << progress[1];
  EXPECT_EQ(progress[2], line3);
  EXPECT_EQ(progress[3], line4);
  EXPECT_EQ(progress[4], line5);
  EXPECT_EQ(pty.received(1s), "j");

  const Outcome failed = run({.args = {missing_device, "x"},
                              .journal_stream = "ERR",
                              .stdout_on_stderr = true});
  EXPECT_EQ(exit_code(failed.status), 1);
  const std::string first = line1(missing_device, "x") + "\n<3>";
  ASSERT_EQ(failed.err.substr(0, first.size()), first) << failed.err;
  expect_stamped(failed.err.substr(first.size()), "no such file or directory");
}

// Runs for the same three options, because an instantiation covers every TEST_P of its suite,
// including those defined after it.
TEST_P(UnwritableOutput, IsReportedAtPriorityErrInTheJournal) {
  if (std::string{GetParam()} == "--list" && serial::list_ports("/").empty()) {
    GTEST_SKIP() << "no serial device on this machine: --list writes nothing "
                    "to standard output";
  }
  const Outcome outcome = run({.args = {GetParam()},
                               .stdout_path = "/dev/full",
                               .journal_stream = "ERR"});
  EXPECT_EQ(exit_code(outcome.status), 1);
  EXPECT_EQ(outcome.err, "<3>mirolet: error writing to standard output: no "
                         "space left on device\n");
}

// Arguments echoed on line 1 and in usage errors cannot drive the reader's
// terminal or forge a progress line; ordinary text is shown as it is.
struct EchoCase {
  const char *name;
  std::vector<std::string> args;
  std::string out;
  std::string err; // after the usage line, or after the stamp
};
void PrintTo(const EchoCase &c, std::ostream *os) { *os << c.name; }

class Echo : public testing::TestWithParam<EchoCase> {};

// Standard output is compared in full, but standard error only for a part, as a stamp or the usage
// line stands before it. The last check therefore looks through all of it for a raw escape
// character, which could otherwise slip by outside the matched part.
TEST_P(Echo, ShowsControlsAsHex) {
  const Outcome outcome = run({.args = GetParam().args});
  EXPECT_EQ(outcome.out, GetParam().out);
  EXPECT_NE(outcome.err.find(GetParam().err), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find('\x1b'), std::string::npos) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, Echo,
    testing::Values(
        EchoCase{"title_and_clear",
                 {"/nonexistent/\x1b]0;pwned\a", "\x1b[2J"},
                 "mirolet :: connecting to /nonexistent/\\x1b]0;pwned\\x07 "
                 "with \\x1b[2J\n",
                 "no such file or directory\n"},
        EchoCase{"forged_line",
                 {"/nonexistent", "x\nmirolet :: sent all data in buffer and "
                                  "closed all streams."},
                 "mirolet :: connecting to /nonexistent with x\\x0amirolet :: "
                 "sent all data in buffer and closed all streams.\n",
                 "no such file or directory\n"},
        EchoCase{"c1_and_overlong",
                 {"/nonexistent/\xc2\x9b"
                  "31m\x9b\xc0\x9b",
                  "\xc4\x9f\xff\\"},
                 "mirolet :: connecting to /nonexistent/\\xc2\\x9b31m\\x9b\\xc0"
                 "\\x9b with \xc4\x9f\xff\\\n",
                 "no such file or directory\n"},
        // U+009F, the last C1 control; overlong forms led by C1, which
        // only ever starts one (C1 BF is DEL); and F4 90 80 80, beyond
        // U+10FFFF: no character, so only its continuation bytes, which a
        // terminal in 8-bit mode reads as C1, are escaped.
        EchoCase{"c1_last_overlong_c1_and_beyond_unicode",
                 {"/nonexistent/\xc2\x9f\xc1\xbf\xc1\x9b", "\xf4\x90\x80\x80"},
                 "mirolet :: connecting to /nonexistent/\\xc2\\x9f\\xc1\\xbf"
                 "\\xc1\\x9b with \xf4\\x90\\x80\\x80\n",
                 "no such file or directory\n"},
        EchoCase{"unknown_option",
                 {"--\x1b[2J", "/dev/null", "x"},
                 "",
                 "mirolet: unknown option '--\\x1b[2J'\n"},
        EchoCase{"bad_byte",
                 {"--byte", "1\x1b[2J", "/dev/null"},
                 "",
                 ", not '1\\x1b[2J'\n"},
        EchoCase{"data_beside_byte",
                 {"--byte", "0", "/dev/null", "\x1b[2J"},
                 "",
                 "DATA '\\x1b[2J' is given too\n"},
        EchoCase{"bad_wait",
                 {"--wait", "1\x1b[2J", "/dev/null", "x"},
                 "",
                 ", not '1\\x1b[2J'\n"}),
    [](const auto &info) { return std::string{info.param.name}; });

} // namespace
