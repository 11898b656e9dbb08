// --check run as the tool: the text and the JSON read back for a
// pseudo-terminal, and a check never opens the line it examines.
#include "harness.hpp"
#include "json_leaves.hpp"

#include <cstdio>
#include <regex>
#include <sstream>

namespace {

// --check --json on a pseudo-terminal, read back: every field has the value
// that the pty and its user give, and each finding is the text line's.
TEST(CheckJson, ReadsBackEveryFieldForAPseudoTerminal) {
  Pty pty;
  // Dropping the five characters of "/dev/" leaves the short name the tool reports: "/dev/pts/7"
  // gives "pts/7".
  const std::string name = pty.path.substr(5);
  // What only root sees: other users' processes that have it open.
  std::vector<std::string> unseen;
  if (!root()) {
    unseen.emplace_back("other users' processes that have it open without a "
                        "lock (only root sees them)");
  }
  // This entry comes last for every user. Its index goes into the ".unseen[i]" paths below, so it
  // is 0 for root and 1 for anyone else.
  unseen.emplace_back(
      "exclusive mode (TIOCEXCL) set by a holder (only an open tells)");
  std::string cannot_see = "; what this check cannot see:";
  for (const std::string &each : unseen) {
    // Comparing addresses picks out the first entry, which follows the colon after one space;
    // later ones are set off by "; ". The loop variable must stay a reference for this to work.
    cannot_see += (&each == &unseen.front() ? " " : "; ") + each;
  }

  // The held case has to come first: the second pass closes the slave, and nothing in this test
  // opens it again.
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held by the test" : "free");
    if (!held) {
      (void)pty.slave.close();
    }
    // Both forms are run in the same state of the line, so the text output can supply the findings
    // expected of the JSON.
    const Outcome json = run({.args = {"--check", pty.path, "--json"}});
    const Outcome text = run({.args = {"--check", pty.path}});
    EXPECT_EQ(exit_code(json.status), held ? 1 : 0) << json.out;
    EXPECT_EQ(exit_code(text.status), held ? 1 : 0) << text.out;
    // The text's lines: "LEVEL: TOPIC: TEXT[; fix: FIX]", then the verdict.
    std::vector<std::string> text_lines;
    std::istringstream lines{text.out};
    for (std::string line; std::getline(lines, line);) {
      text_lines.push_back(line);
    }
    // At least one finding and the verdict; this also keeps back() and the indexes 0 and 1 below
    // within the vector.
    ASSERT_GE(text_lines.size(), 2U) << text.out;

    const std::string verdict =
        (held ? "1 problem stands between you and "
              : "nothing this check can see stands between you and ") +
        pty.path + cannot_see;
    EXPECT_EQ(text_lines.back(), "verdict: " + verdict) << text.out;
    // One "path=value" string for each leaf of the JSON, strings in quotes and numbers bare. The
    // order here is free, since the list is sorted before it is compared.
    std::vector<std::string> expected{
        ".device=\"" + pty.path + "\"",
        ".node=\"" + pty.path + "\"",
        ".name=\"" + name + "\"",
        ".driver=\"pty\"",
        ".sent=\"kernel\"",
        ".problems=" + std::string{held ? "1" : "0"},
        ".status=" + std::string{held ? "1" : "0"},
        ".verdict=\"" + verdict + "\"",
    };
    for (std::size_t i = 0; i < unseen.size(); ++i) {
      expected.push_back(".unseen[" + std::to_string(i) + "]=\"" + unseen[i] +
                         "\"");
    }
    // Each finding as its text line says, quotes and all: none of these
    // texts has a backslash or a non-ASCII character to escape.
    const std::regex finding{
        R"((ok|note|problem): (\w+): (.*?)(; fix: (.*))?)"};
    // Stopping one short leaves out the verdict, which has no finding's form. In "problem: holder:
    // X; fix: Y" the lazy third group ends at X and the fifth holds Y; without a fix, the fourth
    // is unmatched and the JSON must say null.
    for (std::size_t i = 0; i + 1 < text_lines.size(); ++i) {
      std::smatch part;
      ASSERT_TRUE(std::regex_match(text_lines[i], part, finding))
          << text_lines[i];
      // Puts a backslash before each quote. The step of 2 passes both the backslash and the quote;
      // a smaller one would find the same quote again without end.
      const auto quoted = [](std::string s) {
        for (std::size_t at = 0; (at = s.find('"', at)) != std::string::npos;
             at += 2) {
          s.insert(at, "\\");
        }
        return "\"" + s + "\"";
      };
      const std::string at = ".findings[" + std::to_string(i) + "].";
      expected.push_back(at + "level=\"" + part[1].str() + "\"");
      expected.push_back(at + "topic=\"" + part[2].str() + "\"");
      expected.push_back(at + "text=" + quoted(part[3].str()));
      expected.push_back(
          at + "fix=" + (part[4].matched ? quoted(part[5].str()) : "null"));
    }
    // The pty's own findings, whoever runs the check.
    const std::vector<std::string> topics =
        held ? std::vector<std::string>{"node", "sent", "access", "holder"}
             : std::vector<std::string>{"node", "sent", "access"};
    // The expected list was built from the text's own findings, so this pins which topics must be
    // there and at which index. Further findings after them are allowed.
    for (std::size_t i = 0; i < topics.size(); ++i) {
      EXPECT_NE(std::find(expected.begin(), expected.end(),
                          ".findings[" + std::to_string(i) + "].topic=\"" +
                              topics[i] + "\""),
                expected.end())
          << text.out;
    }
    EXPECT_EQ(text_lines[0], "ok: node: " + pty.path + " is pseudo-terminal " +
                                 name +
                                 ": the program on its other end reads the "
                                 "byte");
    EXPECT_EQ(text_lines[1],
              "note: sent: \"sent\" on pty means \"handed to the kernel\"");
    // Vector equality goes element by element, so the order must match that of json_leaves. A leaf
    // missing on either side fails the test too.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(json_leaves(json.out), expected) << json.out;
  }
}

// --check: the node is examined, never opened or changed; the exit status
// says whether anything stands in the way, and the JSON says the same.
TEST(Check, NeverOpensTheLineAndSaysWhoHoldsIt) {
  Pty pty;
  const termios before = pty.attributes();
  struct stat node_before {};
  ASSERT_EQ(::stat(pty.path.c_str(), &node_before), 0);
  // Set up after the pty's slave is already open, so that the test's own open is not counted.
  const OpenWatch watch{pty.path};

  // The test itself has the slave open.
  const Outcome held = run({.args = {"--check", pty.path}});
  EXPECT_EQ(exit_code(held.status), 1) << held.out << held.err;
  EXPECT_NE(held.out.find("problem: holder: "), std::string::npos) << held.out;
  EXPECT_NE(held.out.find("(" + std::to_string(::getpid()) + ") has it open"),
            std::string::npos)
      << held.out;
  EXPECT_NE(
      held.out.find("\nverdict: 1 problem stands between you and " + pty.path),
      std::string::npos)
      << held.out;
  EXPECT_EQ(held.err, "");

  (void)pty.slave.close();
  const Outcome clear = run({.args = {"-c", pty.path}});
  EXPECT_EQ(exit_code(clear.status), 0) << clear.out << clear.err;
  EXPECT_NE(clear.out.find("ok: node: " + pty.path + " is pseudo-terminal "),
            std::string::npos)
      << clear.out;
  EXPECT_NE(clear.out.find("verdict: nothing this check can see stands "
                           "between you and " +
                           pty.path + "; what this check cannot see: "),
            std::string::npos)
      << clear.out;

  // Read before the slave is opened again below, which would otherwise count as an open of the
  // line.
  EXPECT_EQ(watch.opens(), 0) << "--check opened the line";
  struct stat node_after {};
  ASSERT_EQ(::stat(pty.path.c_str(), &node_after), 0);
  EXPECT_EQ(node_after.st_mode, node_before.st_mode);
  EXPECT_EQ(node_after.st_uid, node_before.st_uid);
  EXPECT_EQ(node_after.st_gid, node_before.st_gid);
  // The slave was closed for the second run, so it is opened again before its settings are
  // compared with those taken at the start.
  pty.slave = Fd{::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)};
  EXPECT_TRUE(same_attributes(pty.attributes(), before));
  EXPECT_EQ(pty.received(), "");
}

// Two independent parsers, Python's json module and jq, read the same output, so a quirk that one
// of them tolerates can still fail the test.
TEST(Check, JsonCarriesTheExitStatusAndParses) {
  Pty pty;
  for (const bool held : {true, false}) {
    if (!held) {
      (void)pty.slave.close();
    }
    const Outcome outcome = run({.args = {"--check", pty.path, "--json"}});
    EXPECT_EQ(exit_code(outcome.status), held ? 1 : 0) << outcome.out;
    // A writable array, because mkstemp puts the name it chose in place of the X's.
    std::array<char, 32> name{"/tmp/mirolet-check-XXXXXX"};
    const int fd = ::mkstemp(name.data());
    ASSERT_GE(fd, 0);
    // A short write fails here instead of handing the parsers a truncated document.
    ASSERT_EQ(::write(fd, outcome.out.data(), outcome.out.size()),
              static_cast<ssize_t>(outcome.out.size()));
    ::close(fd);
    const std::string file = name.data();
    const std::string python = ::access("/usr/bin/python3", X_OK) == 0
                                   ? "/usr/bin/python3"
                                   : "python3";
    // Both commands print status, device and the first finding's topic on one line, so one
    // expected string serves for both. With -j, jq adds no newline, hence the explicit one.
    for (const std::string &command :
         {python +
              " -c 'import json, sys; r = json.load(open(sys.argv[1])); "
              "print(r[\"status\"], r[\"device\"], "
              "r[\"findings\"][0][\"topic\"])' " +
              file,
          "jq -j '.status, \" \", .device, \" \", .findings[0].topic, "
          "\"\\n\"' " +
              file}) {
      std::FILE *pipe = ::popen(command.c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      std::array<char, 512> buffer{};
      std::string got;
      // Reads to the end of the output before pclose, so the command is not cut off while still
      // writing.
      for (std::size_t n = 0;
           (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
        got.append(buffer.data(), n);
      }
      // Not 0 if the parser rejects the document, and also if python3 or jq is not installed: the
      // test needs both.
      EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << outcome.out;
      EXPECT_EQ(got, std::string{held ? "1 " : "0 "} + pty.path + " node\n")
          << command;
    }
    ::unlink(file.c_str());
  }
}

// Status 2 keeps a wrong command line apart from 1, a problem found with the line. A missing
// DEVICE and an empty one get different messages.
TEST(Check, BadUsageIsExitStatusTwo) {
  for (const auto &[args, problem] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--check"}, "--check takes a DEVICE"},
           {{"--check="}, "DEVICE is empty"},
           {{"--json", "/dev/null", "x"}, "--json goes with --list or --check"},
       }) {
    const Outcome outcome = run({.args = args});
    EXPECT_EQ(exit_code(outcome.status), 2) << args.front();
    // Only the first two lines of standard error are compared, the usage and the reason; standard
    // output must stay empty.
    EXPECT_EQ(first_lines(outcome.err, 2),
              std::string{usage_line} + "\nmirolet: " + problem);
    EXPECT_EQ(outcome.out, "");
  }
}

} // namespace
