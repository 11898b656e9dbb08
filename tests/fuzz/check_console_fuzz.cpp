// --check on a serial line ttyS1 (a fake sysfs tree whose node is a real
// pseudo-terminal, /dev/serial0 leading to it), with the kernel command
// line and /proc/consoles from the input, apart by a NUL byte. The console
// finding is there exactly when a console= value names ttyS1 or serial0
// (before any ','), or a consoles line's first word is ttyS1; and the
// report's JSON parses and gives its text's findings.
#include "fuzz.hpp"
#include "tool/check.hpp"

#include <algorithm>
#include <array>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// A run of blanks counts as one separator, so no word is ever empty and a text of blanks gives no
// words.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> found;
  for (std::size_t at = 0; at < text.size();) {
    const auto start = text.find_first_not_of(" \t\n", at);
    if (start == text.npos) {
      break;
    }
    // The last word may have no blank after it; min turns npos into the end of the text.
    const auto end = std::min(text.find_first_of(" \t\n", start), text.size());
    found.emplace_back(text.substr(start, end - start));
    at = end;
  }
  return found;
}

// The fake tree, made once: the pty's master stays open for the process.
struct Line {
  fuzz::Tree tree;
  std::string device;

  Line() {
    int master = -1;
    int slave = -1;
    // openpty writes the slave's path here, and the dev/ttyS1 link below points to it.
    std::array<char, 64> name{};
    fuzz::require(::openpty(&master, &slave, name.data(), nullptr, nullptr) ==
                      0,
                  "a pseudo-terminal can be opened");
    struct stat status {};
    // The device number is read through the slave's descriptor, so this has to come before the
    // close.
    fuzz::require(::fstat(slave, &status) == 0, "the pty can be examined");
    ::close(slave);
    // In the major:minor form that names entries of sys/dev/char, such as 136:5.
    const std::string number = std::to_string(::major(status.st_rdev)) + ":" +
                               std::to_string(::minor(status.st_rdev));
    tree.mkdir("sys/bus/platform/drivers/serial8250");
    tree.mkdir("sys/devices/platform/serial8250");
    tree.symlink("../../bus/platform/drivers/serial8250",
                 "sys/devices/platform/serial8250/driver");
    tree.symlink("../../bus/platform", "sys/devices/platform/serial8250/"
                                       "subsystem");
    tree.mkdir("sys/class/tty/ttyS1");
    tree.symlink("../../../devices/platform/serial8250",
                 "sys/class/tty/ttyS1/device");
    tree.symlink("../../tty", "sys/class/tty/ttyS1/subsystem");
    tree.write("sys/class/tty/ttyS1/type", "4\n");
    // Leads from the pty's real device number to the fake ttyS1 directory, so a lookup by number
    // finds a serial line and not a pty.
    tree.symlink("../../class/tty/ttyS1", "sys/dev/char/" + number);
    // The name is ttyS1, but opening it reaches the live pseudo-terminal.
    tree.symlink(name.data(), "dev/ttyS1");
    tree.symlink("ttyS1", "dev/serial0");
    device = tree.path("dev/ttyS1");
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  // Built on the first call and kept: each Line leaves a master open, so one for every input would
  // use up the descriptors.
  static const Line line;
  // pieces gives at least one string even for empty input, so given[0] exists. Pieces after the
  // second are ignored.
  const auto given = fuzz::pieces(fuzz::input(data, size));
  const std::string cmdline = given[0];
  const std::string consoles = given.size() > 1 ? given[1] : "";
  // Both files are rewritten for every input, even when empty, so nothing of the previous input
  // reaches examine.
  line.tree.write("proc/cmdline", cmdline);
  line.tree.write("proc/consoles", consoles);

  bool on_line = false;
  for (const std::string &word : words(cmdline)) {
    if (word.starts_with("console=")) {
      // "console=" is 8 characters. In console=ttyS1,115200 the comma is at 13, so 5 characters
      // are taken: ttyS1. Without a comma, npos - 8 is still longer than any word and substr stops
      // at its end.
      const std::string name = word.substr(8, word.find(',') - 8);
      on_line = on_line || name == "ttyS1" || name == "serial0";
    }
  }
  // Taken line by line, since only a line's first word counts: "tty0 ttyS1" does not put the
  // console on ttyS1. In the command line a newline is just another blank.
  for (std::size_t at = 0; at < consoles.size();) {
    const auto end = std::min(consoles.find('\n', at), consoles.size());
    const auto fields = words(std::string_view{consoles}.substr(at, end - at));
    on_line = on_line || (!fields.empty() && fields.front() == "ttyS1");
    // Steps over the newline; after a last line without one, at passes the size and the loop ends.
    at = end + 1;
  }

  const mirolet::CheckReport report =
      mirolet::examine(line.device, line.tree.root());
  const std::string text = mirolet::check_text(report);
  // Checked before the console finding, whose absence would mean little if the fake tree had not
  // been recognised.
  fuzz::require(report.driver == "serial8250",
                "the fake line is examined as a serial line", text);
  const bool console = std::any_of(
      report.findings.begin(), report.findings.end(),
      [](const mirolet::Finding &f) { return f.topic == "console"; });
  // Equality holds it both ways: a missing finding fails as much as a needless one.
  fuzz::require(console == on_line,
                "the console finding is there when the console is on ttyS1",
                cmdline + "\n--\n" + consoles + "\n--\n" + text);

  // The text: valid UTF-8 lines without a control character, each
  // finding's line read back from the JSON.
  fuzz::require(fuzz::valid_utf8(text), "the report is UTF-8", text);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    fuzz::require(c == '\n' || (byte >= 0x20 && byte != 0x7f),
                  "the report has no control character", text);
  }
  const std::string json = mirolet::check_json(report);
  // Ends the process itself if the JSON is malformed, so document is a whole value from here on.
  const fuzz::Json document = fuzz::parsed_json(json);
  const fuzz::Json *findings = document.member("findings");
  fuzz::require(findings != nullptr &&
                    findings->kind == fuzz::Json::Kind::array &&
                    findings->items.size() == report.findings.size(),
                "the JSON has each finding", json);
  // The text report is rebuilt from the JSON alone, one "level: topic: text" line for each finding
  // in array order, then the verdict.
  std::string back;
  for (const fuzz::Json &finding : findings->items) {
    const fuzz::Json *level = finding.member("level");
    const fuzz::Json *topic = finding.member("topic");
    const fuzz::Json *said = finding.member("text");
    const fuzz::Json *fix = finding.member("fix");
    // member gives a null pointer only for an absent key, so a finding without a fix must still
    // carry the key, with a JSON null.
    fuzz::require(level != nullptr && topic != nullptr && said != nullptr &&
                      fix != nullptr,
                  "each finding has its four keys", json);
    back += level->text + ": " + topic->text + ": " + said->text;
    // Only a JSON null leaves the suffix out; an empty string would still add "; fix: ".
    if (fix->kind != fuzz::Json::Kind::null) {
      back += "; fix: " + fix->text;
    }
    back += '\n';
  }
  const fuzz::Json *verdict = document.member("verdict");
  fuzz::require(verdict != nullptr, "the JSON has its verdict", json);
  back += "verdict: " + verdict->text + "\n";
  // Compared whole, so a line found only in the text, or findings in another order, fails too.
  fuzz::require(back == text, "the JSON gives the text report", json);
  return 0;
}
