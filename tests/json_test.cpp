// Both JSON documents, --list --json and --check --json, read back by
// Python's json after a strict UTF-8 decode: every field of each, for
// fixtures whose every value is written out here.
#include "fake_tree.hpp"
#include "json_leaves.hpp"
#include "scratch.hpp"
#include "serial/ports.hpp"
#include "tool/check.hpp"
#include "tool/render.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace serial {
namespace {

// Expected leaves are listed below in document order, while json_leaves returns them in Python's
// string order, so they must be sorted before comparison. Python orders by code point and
// std::string by unsigned byte. For UTF-8 these agree, so a value such as "Bü" cannot upset the
// match.
std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A root whose etc/passwd names one user, so that the claimants of lock
// files have names that do not depend on the machine.
class Accounts : public testing::Test {
protected:
  // A failed assertion here skips the test body, so no test runs with an empty root_ and writes
  // its etc directory relative to the working directory.
  void SetUp() override {
    root_ = scratch_dir("json-root");
    ASSERT_FALSE(root_.empty());
    // Must come before the write: an ofstream creates no directories and would fail without a
    // word, leaving every uid without a name.
    fs::create_directories(root_ / "etc");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any test body reads it. Uid 1000 becomes "pat"; uid 4242, used below, is left out on
    // purpose of the lookup and must show as a number.
    std::ofstream{root_ / "etc/passwd"}
        << "root:x:0:0:root:/root:/bin/sh\n"
           "pat:x:1000:1000:Pat:/home/pat:/bin/sh\n";
  }
  // Runs after a failed assertion in the body too, so a failing test leaves no tree behind.
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// Builds one claim as the listing would hold it. No pid and an empty command or reason stand for
// "unknown" and are expected as null in the JSON. The callers pass literals for the reason, so the
// view stays valid for as long as a Judgement may keep it.
LockFile lock_file(const char *file, Verdict verdict, std::string_view why,
                   std::optional<pid_t> pid, uid_t owner, const char *command) {
  return {file, Judgement{verdict, false, why}, pid, owner, command};
}

// Two devices that between them give every field a value, each kind of
// lock file and of holder, and null, true and false where they can be.
TEST_F(Accounts, ListJsonGivesEveryFieldOfEveryDevice) {
  // The USB half of the pair: it leaves the UART type and the access message empty, which must
  // come out as null, while the second device fills just those.
  Port adapter;
  adapter.path = "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0";
  adapter.name = "ttyUSB0";
  adapter.driver = "ftdi_sio";
  adapter.hardware = "ttyUSB0";
  adapter.usb_id = "0403:6001";
  // Bytes beyond U+10FFFF, a quote and a backslash, a tab and a character
  // beyond ASCII: each shown as the text column shows it.
  adapter.manufacturer = "FTDI\xf4\x90\x80\x80";
  // Two escapings stack up here. The one backslash at the end is shown as two, and JSON doubles
  // each again, so the leaf ends in four before its closing quote. The quotes are escaped by JSON
  // alone.
  adapter.product = "FT232R \"USB\" UART\\";
  // The tab is shown as the two characters backslash and t, whose backslash JSON then doubles; the
  // two bytes of the u-umlaut pass through unchanged.
  adapter.serial = "A1\tB\xc3\xbc";
  adapter.by_path = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0";
  // PID, command and flock. The third holder has no command name, which must give null and not an
  // empty string; only the second has the lock.
  adapter.holders = {
      {4711, "minicom", false}, {4712, "picocom", true}, {4713, "", false}};
  // The text of a claim depends on more than its verdict: two files count, but the first names a
  // PID and its command, while the second has no PID and is called unreadable, with its owner
  // given as a bare uid. The order given here is the order of the array.
  adapter.lock_files = {
      lock_file("/run/lock/LCK..ttyUSB0", Verdict::counts, "", 4711, 1000,
                "minicom"),
      lock_file("/run/lock/LCK..serial_by-id_usb-FTDI_FT232R-if00-port0",
                Verdict::counts, "", std::nullopt, 4242, ""),
      lock_file("/var/lock/LCK..ttyUSB0", Verdict::stale, "", 4800, 1000, ""),
      lock_file("/run/lock/LCK..serial_by-path_x", Verdict::ignored,
                "writable by anyone", 4801, 1000, ""),
      lock_file("/var/lock/LCK..serial_by-path_x", Verdict::junk,
                "a FIFO, not a lock file", std::nullopt, 0, ""),
  };
  // Holders and lock files stay empty here, and each must appear as an empty array, not be left
  // out or null.
  Port uart;
  uart.path = "/dev/ttyS0";
  uart.name = "ttyS0";
  uart.driver = "serial";
  uart.uart = "16550A";
  uart.no_access = "no access: add yourself to group dialout";
  uart.console = true;

  // json_leaves starts from an empty path and puts a dot before each key and an index after each
  // array, hence the leading dot in every prefix.
  const std::string a = ".devices[0].";
  const std::string h = a + "holders";
  const std::string l = a + "lock_files";
  const std::string u = ".devices[1].";
  // Compares the whole list of leaves, so a field that is added, dropped or renamed fails as
  // surely as a wrong value. The order of keys within an object is not checked, since both sides
  // are sorted. Passing root_ makes the owners' names come from the fixture's etc/passwd.
  EXPECT_EQ(
      json_leaves(mirolet::list_json({adapter, uart}, root_.string())),
      sorted({
          a + "path=\"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0\"",
          a + "name=\"ttyUSB0\"",
          a + "driver=\"ftdi_sio\"",
          a + "usb_id=\"0403:6001\"",
          a + "manufacturer=\"FTDI\\\\xf4\\\\x90\\\\x80\\\\x80\"",
          a + "product=\"FT232R \\\"USB\\\" UART\\\\\\\\\"",
          a + "serial=\"A1\\\\tB\xc3\xbc\"",
          a + "uart=null",
          a + "by_path=\"/dev/serial/by-path/"
              "pci-0000:00:14.0-usb-0:1:1.0-port0\"",
          a + "no_access=null",
          h + "[0].pid=4711",
          h + "[0].command=\"minicom\"",
          h + "[0].flock=false",
          h + "[1].pid=4712",
          h + "[1].command=\"picocom\"",
          h + "[1].flock=true",
          h + "[2].pid=4713",
          h + "[2].command=null",
          h + "[2].flock=false",
          l + "[0].file=\"/run/lock/LCK..ttyUSB0\"",
          l + "[0].verdict=\"counts\"",
          l + "[0].pid=4711",
          l + "[0].command=\"minicom\"",
          l + "[0].why=null",
          l + "[0].text=\"lock file by pat, naming PID 4711 (minicom)\"",
          l + "[1].file=\"/run/lock/"
              "LCK..serial_by-id_usb-FTDI_FT232R-if00-port0\"",
          l + "[1].verdict=\"counts\"",
          l + "[1].pid=null",
          l + "[1].command=null",
          l + "[1].why=null",
          l + "[1].text=\"unreadable lock file "
              "LCK..serial_by-id_usb-FTDI_FT232R-if00-port0 by uid 4242\"",
          l + "[2].file=\"/var/lock/LCK..ttyUSB0\"",
          l + "[2].verdict=\"stale\"",
          l + "[2].pid=4800",
          l + "[2].command=null",
          l + "[2].why=null",
          l + "[2].text=\"stale lock file LCK..ttyUSB0\"",
          l + "[3].file=\"/run/lock/LCK..serial_by-path_x\"",
          l + "[3].verdict=\"ignored\"",
          l + "[3].pid=4801",
          l + "[3].command=null",
          l + "[3].why=\"writable by anyone\"",
          l + "[3].text=\"ignored LCK..serial_by-path_x (writable by "
              "anyone)\"",
          l + "[4].file=\"/var/lock/LCK..serial_by-path_x\"",
          l + "[4].verdict=\"junk\"",
          l + "[4].pid=null",
          l + "[4].command=null",
          l + "[4].why=\"a FIFO, not a lock file\"",
          l + "[4].text=\"unclaimed LCK..serial_by-path_x (a FIFO, not a "
              "lock file)\"",
          a + "console=false",
          u + "path=\"/dev/ttyS0\"",
          u + "name=\"ttyS0\"",
          u + "driver=\"serial\"",
          u + "usb_id=null",
          u + "manufacturer=null",
          u + "product=null",
          u + "serial=null",
          u + "uart=\"16550A\"",
          u + "by_path=null",
          u + "no_access=\"no access: add yourself to group dialout\"",
          u + "holders=[]",
          u + "lock_files=[]",
          u + "console=true",
      }));
}

// An empty array is a leaf of its own in json_leaves, so this tells an empty list from null and
// from a missing key, which would give another line or none.
TEST_F(Accounts, ListJsonOfNoDeviceIsAnEmptyList) {
  EXPECT_EQ(json_leaves(mirolet::list_json({}, root_.string())),
            std::vector<std::string>{".devices=[]"});
}

// The holders and lock files that the listing finds on a fake tree reach
// the JSON as the text column says: picocom's flock, the live claim, the
// stale file and a FIFO.
TEST_F(FakeTree, ListJsonCarriesTheHoldersAndLockFilesFound) {
  // The USB strings belong to usb1/1-1, while the tty's device lies two levels below it.
  const fs::path usb = device("usb1/1-1");
  usb_strings(usb, "0403", "6001", "FTDI", "FT232R", "A1");
  tty("ttyUSB0", device("usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio"));
  link("by-path", "pci-0000:00:14.0-usb-0:1:1.0-port0", "ttyUSB0");
  ::chmod((root_ / "dev/ttyUSB0").c_str(), 0666);
  // Gives the tree a process that has the node open. The tree is no procfs, so descriptor 3 is a
  // plain symbolic link to the node; its fd directory must exist before the link is made.
  const auto process = [this](int pid, const std::string &command) {
    const fs::path dir = root_ / "proc" / std::to_string(pid);
    write(dir / "comm", command);
    fs::create_directories(dir / "fd");
    fs::create_symlink(root_ / "dev/ttyUSB0", dir / "fd/3");
  };
  process(4711, "minicom");
  process(4712, "picocom");
  // The lock table names a file by device and inode, not by path, so the node must already exist
  // and its real numbers are taken from stat.
  struct stat node {};
  ASSERT_EQ(::stat((root_ / "dev/ttyUSB0").c_str(), &node), 0);
  std::array<char, 64> locked{};
  // The form of /proc/locks: major and minor in hex with at least two digits, then the inode in
  // decimal. Decimal device numbers would agree only by chance.
  std::snprintf(locked.data(), locked.size(), "%02x:%02x:%llu",
                major(node.st_dev), minor(node.st_dev),
                static_cast<unsigned long long>(node.st_ino));
  // Only 4712 is listed, so picocom alone gets flock true, though minicom has the same node open.
  write(root_ / "proc/locks", std::string{"1: FLOCK  ADVISORY  WRITE 4712 "} +
                                  locked.data() + " 0 EOF");
  // Obtains a PID that no longer belongs to a process: the child exits at once and is reaped.
  // Without the waitpid it would remain as a zombie, its PID still in use, and the claim might not
  // be stale.
  const pid_t gone = ::fork();
  // The child leaves by _exit so that it neither runs the test program's exit handlers nor flushes
  // its copy of the output buffers.
  if (gone == 0) {
    ::_exit(0);
  }
  ::waitpid(gone, nullptr, 0);
  write(root_ / "run/lock/LCK..ttyUSB0", std::to_string(gone));
  fs::create_directories(root_ / "var/lock");
  // Opening a FIFO for reading in the ordinary way blocks until a writer comes, and none does
  // here, so the listing must classify this one without waiting on it.
  ASSERT_EQ(::mkfifo((root_ / "var/lock/LCK..ttyUSB0").c_str(), 0666), 0);

  const auto ports = list_ports(root_.string());
  ASSERT_EQ(ports.size(), 1U);
  std::vector<std::string> picked;
  // No root is passed, yet the result does not depend on the machine's accounts: the texts for a
  // stale and an unclaimed file name no owner.
  for (const std::string &line : json_leaves(mirolet::list_json(ports))) {
    // Searches the whole line, value included. The underscore in by_path matters: a device path
    // containing "by-path" does not match. The picked lines keep the sorted order of json_leaves.
    if (line.find("holders") != std::string::npos ||
        line.find("lock_files") != std::string::npos ||
        line.find("by_path") != std::string::npos) {
      picked.push_back(line);
    }
  }
  // The lock files are expected with the scratch root in front, but by_path without it, as the
  // path a user would type.
  const std::string d = ".devices[0].";
  const std::string pid = std::to_string(gone);
  EXPECT_EQ(picked,
            sorted({
                d + "by_path=\"/dev/serial/by-path/"
                    "pci-0000:00:14.0-usb-0:1:1.0-port0\"",
                d + "holders[0].pid=4711",
                d + "holders[0].command=\"minicom\"",
                d + "holders[0].flock=false",
                d + "holders[1].pid=4712",
                d + "holders[1].command=\"picocom\"",
                d + "holders[1].flock=true",
                d + "lock_files[0].file=\"" + root_.string() +
                    "/run/lock/LCK..ttyUSB0\"",
                d + "lock_files[0].verdict=\"stale\"",
                d + "lock_files[0].pid=" + pid,
                d + "lock_files[0].command=null",
                d + "lock_files[0].why=null",
                d + "lock_files[0].text=\"stale lock file LCK..ttyUSB0\"",
                d + "lock_files[1].file=\"" + root_.string() +
                    "/var/lock/LCK..ttyUSB0\"",
                d + "lock_files[1].verdict=\"junk\"",
                d + "lock_files[1].pid=null",
                d + "lock_files[1].command=null",
                d + "lock_files[1].why=\"a FIFO, not a lock file\"",
                d + "lock_files[1].text=\"unclaimed LCK..ttyUSB0 (a FIFO, "
                    "not a lock file)\"",
            }));
}

// A report with every kind of finding and two things unseen, and one with
// nothing: the counts, the verdict and the status are the document's own,
// worked out here from the findings.
TEST(CheckJson, GivesEveryFieldOfTheReport) {
  using Level = mirolet::Finding::Level;
  // Only findings and unseen are filled in; the problem count, verdict and status have no field
  // set here and must be derived from them.
  mirolet::CheckReport report;
  report.device = "/dev/fan\x1b";
  report.node = "/dev/ttyUSB0";
  report.name = "ttyUSB0";
  report.driver = "cp210x";
  report.sent = "adapter";
  // Two of the four findings are problems, so the count is 2 and the status 1; the ok and the note
  // add nothing. An empty fix must become null.
  report.findings = {
      {Level::ok, "node", "/dev/fan\x1b leads to /dev/ttyUSB0", ""},
      {Level::problem, "access", "pat may not write it",
       "sudo usermod -aG dialout pat"},
      {Level::note, "sent",
       "\"sent\" on cp210x means \"accepted by the "
       "adapter\"",
       ""},
      {Level::problem, "holder", "minicom (4711) has it open", "quit minicom"},
  };
  // Two entries show how the verdict joins them, with "; ", and that the tab is escaped there as
  // well as in the array.
  report.unseen = {"what only root sees", "exclusive\tmode"};
  EXPECT_EQ(json_leaves(mirolet::check_json(report)),
            sorted({
                ".device=\"/dev/fan\\\\x1b\"",
                ".node=\"/dev/ttyUSB0\"",
                ".name=\"ttyUSB0\"",
                ".driver=\"cp210x\"",
                ".sent=\"adapter\"",
                ".findings[0].level=\"ok\"",
                ".findings[0].topic=\"node\"",
                ".findings[0].text=\"/dev/fan\\\\x1b leads to /dev/ttyUSB0\"",
                ".findings[0].fix=null",
                ".findings[1].level=\"problem\"",
                ".findings[1].topic=\"access\"",
                ".findings[1].text=\"pat may not write it\"",
                ".findings[1].fix=\"sudo usermod -aG dialout pat\"",
                ".findings[2].level=\"note\"",
                ".findings[2].topic=\"sent\"",
                ".findings[2].text=\"\\\"sent\\\" on cp210x means "
                "\\\"accepted by the adapter\\\"\"",
                ".findings[2].fix=null",
                ".findings[3].level=\"problem\"",
                ".findings[3].topic=\"holder\"",
                ".findings[3].text=\"minicom (4711) has it open\"",
                ".findings[3].fix=\"quit minicom\"",
                ".unseen[0]=\"what only root sees\"",
                ".unseen[1]=\"exclusive\\\\tmode\"",
                ".problems=2",
                ".verdict=\"2 problems stand between you and "
                "/dev/fan\\\\x1b; what this check cannot see: what only "
                "root sees; exclusive\\\\tmode\"",
                ".status=1",
            }));

  // Everything unset must be null. A note is no problem, so the count and status are 0, and with
  // nothing unseen the verdict has no closing clause about what the check cannot see.
  mirolet::CheckReport bare;
  bare.device = "/dev/ttyS0";
  bare.findings = {{Level::note, "node", "no such node", ""}};
  EXPECT_EQ(json_leaves(mirolet::check_json(bare)),
            sorted({
                ".device=\"/dev/ttyS0\"",
                ".node=null",
                ".name=null",
                ".driver=null",
                ".sent=null",
                ".findings[0].level=\"note\"",
                ".findings[0].topic=\"node\"",
                ".findings[0].text=\"no such node\"",
                ".findings[0].fix=null",
                ".unseen=[]",
                ".problems=0",
                ".verdict=\"nothing this check can see stands between you "
                "and /dev/ttyS0\"",
                ".status=0",
            }));

  // The same report with its one finding raised to a problem: the status turns to 1 and the
  // verdict takes the singular, "1 problem stands".
  bare.findings.front().level = Level::problem;
  const auto one = json_leaves(mirolet::check_json(bare));
  // Only the leaves that change are looked for, each as a whole line; the comparison above has
  // already covered the others.
  for (const char *line :
       {".problems=1", ".status=1", ".findings[0].level=\"problem\"",
        ".verdict=\"1 problem stands between you and /dev/ttyS0\""}) {
    EXPECT_NE(std::find(one.begin(), one.end(), line), one.end()) << line;
  }
}

} // namespace
} // namespace serial
