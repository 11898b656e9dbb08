// --check on fake trees whose device nodes are real pseudo-terminals (so
// that the node is a character device without privileges), and on the
// real /dev for the nodes that are no line.
#include "as_nobody.hpp"
#include "fake_tree.hpp"
#include "host/access.hpp"
#include "host/processes.hpp"
#include "live_process.hpp"
#include "pty.hpp"
#include "serial/ports.hpp"
#include "serial/uucp_lock.hpp"
#include "tool/check.hpp"
#include "util/paths.hpp"

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>

namespace serial {
namespace {

using Level = mirolet::Finding::Level;

// Public, so that the cases' setup functions can build their trees.
class CheckTree : public FakeTree {
public:
  using FakeTree::link;
  using FakeTree::model;
  using FakeTree::root_;
  using FakeTree::write;

  void SetUp() override {
    FakeTree::SetUp();
    pts_ = pty_.path();
    number_ = pty_.number();
  }

  // Whether this process has group gid, as its effective or a
  // supplementary group.
  static bool holds_group(gid_t gid) {
    std::vector<gid_t> groups(
        static_cast<std::size_t>(::getgroups(0, nullptr)));
    groups.resize(static_cast<std::size_t>(
        ::getgroups(static_cast<int>(groups.size()), groups.data())));
    return ::getegid() == gid ||
           std::find(groups.begin(), groups.end(), gid) != groups.end();
  }

  // The kernel's name for the pty's device number, in /sys/dev/char.
  std::string char_entry() const {
    // For a pty numbered major 136, minor 3 this gives "136:3". The same string, with a "c" before
    // it, names the device's file in the fake udev database.
    return std::to_string(::major(number_)) + ":" +
           std::to_string(::minor(number_));
  }

  // A serial line NAME driven by driver: sysfs as the kernel has it, with
  // the pty's device number, and /dev/NAME leading to the pty.
  void line(const std::string &name, const std::string &driver,
            const std::string &usb_id = "", const std::string &type = "") {
    fs::path dir;
    if (usb_id.empty()) {
      dir = device("platform/" + name, "platform", driver);
    } else {
      const fs::path usb = device("usb1/1-1");
      usb_strings(usb, usb_id.substr(0, 4), usb_id.substr(5), "Maker",
                  "Adapter", "S1");
      dir = device("usb1/1-1/1-1:1.0/" + name, "usb-serial", driver);
    }
    pty_line(name, dir, type, pts_, number_);
  }

  // A process in the fake /proc: its stat (with the line as its terminal
  // if asked) and comm, and the line open on descriptor 3 if asked.
  void process(pid_t pid, const std::string &command, bool terminal,
               const std::string &open_node = "") {
    process(pid, command, terminal, open_node, {});
  }

  // Whom it runs for, where it runs and what it runs, each written only if
  // given: a status with real UID uid (the other three IDs 0, as a
  // set-user-ID root program has them), a cgroup file's text, an exe link.
  struct Identity {
    std::optional<uid_t> uid;
    std::string cgroup;
    std::string exe;
  };
  void process(pid_t pid, const std::string &command, bool terminal,
               const std::string &open_node, const Identity &identity) {
    const fs::path dir = root_ / "proc" / std::to_string(pid);
    if (identity.uid) {
      const std::string uid = std::to_string(*identity.uid);
      write(dir / "status", "Name:\t" + command +
                                "\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" +
                                uid + "\t0\t0\t0\nGid:\t" + uid +
                                "\t0\t0\t0\nGroups:\t\n");
    }
    if (!identity.cgroup.empty()) {
      write(dir / "cgroup", identity.cgroup);
    }
    if (!identity.exe.empty()) {
      fs::create_directories(dir);
      fs::create_symlink(identity.exe, dir / "exe");
    }
    const unsigned long long tty =
        terminal ? (::minor(number_) & 0xff) | (::major(number_) << 8) |
                       ((::minor(number_) & ~0xffULL) << 12)
                 : 0;
    write(dir / "stat", std::to_string(pid) + " (" + command + ") S 1 " +
                            std::to_string(pid) + " " + std::to_string(pid) +
                            " " + std::to_string(tty) + " -1 4194560");
    write(dir / "comm", command);
    fs::create_directories(dir / "fd");
    if (!open_node.empty()) {
      fs::create_symlink(root_ / "dev" / open_node, dir / "fd/3");
    }
  }

  // The path includes the tree's root. examine() gets it as DEVICE in this form, with the root
  // passed separately.
  std::string dev(const std::string &name) const {
    return (root_ / "dev" / name).string();
  }

  OwnPty pty_;
  std::string pts_;
  dev_t number_ = 0;
};

struct CheckCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char *name;
  // Gives DEVICE, or "" where the case cannot be built without root.
  std::function<std::string(CheckTree &)> setup;
  // Notes and passes can be checked through this list alone, since problems holds nothing but
  // topics of problems.
  std::vector<Expected> expected;
  // The topics of the problems found, in order: nothing else may be one.
  std::vector<std::string> problems;
};
// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CheckCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

// CheckTree already brings testing::Test as a base, so the parameter comes from
// WithParamInterface; TestWithParam would add a second one.
class Check : public CheckTree,
              public testing::WithParamInterface<CheckCase> {};

TEST_P(Check, FindsWhatStandsInTheWay) {
  const CheckCase &c = GetParam();
  const std::string device = c.setup(*this);
  if (device.empty()) {
    GTEST_SKIP() << "needs root: gives a file to another user";
  }
  expect_report(mirolet::examine(device, root_.string()), c.expected,
                c.problems);
}

// A process that has exited and been reaped: its PID names nobody.
pid_t gone_pid() {
  // The child leaves by _exit so that it neither runs the test program's exit handlers nor flushes
  // its copied output buffers. Waiting for it matters: a child not yet reaped would still own its
  // PID.
  const pid_t gone = ::fork();
  if (gone == 0) {
    ::_exit(0);
  }
  ::waitpid(gone, nullptr, 0);
  return gone;
}

// A static local, made on the first call and kept until the program ends, so repeated calls within
// one run give the same PID and it stays valid while a case is examined.
const LiveProcess &live_holder() {
  static const LiveProcess holder;
  return holder;
}

// An adapter whose lock file nobody owns and names a live process of ours,
// whose status this tree's /proc does not show (as root only: the file is
// given to nobody).
std::string strangers_file_naming_a_live_process(CheckTree &t) {
  if (::geteuid() != 0) {
    return "";
  }
  t.line("ttyUSB0", "ftdi_sio", "0403:6001");
  const fs::path file = t.root_ / "run/lock/LCK..ttyUSB0";
  CheckTree::write(file, std::to_string(live_holder().pid()));
  ::chown(file.c_str(), 65534, 65534);
  return t.dev("ttyUSB0");
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Check,
    testing::Values(
        CheckCase{"clear_ftdi_adapter",
                  [](CheckTree &t) {
                    t.line("ttyUSB0", "ftdi_sio", "0403:6001");
                    return t.dev("ttyUSB0");
                  },
                  {{Level::ok, "node",
                    "ttyUSB0 (" + std::string{} /* numbers vary */},
                   {Level::ok, "node",
                    "driven by ftdi_sio, USB 0403:6001 Maker Adapter S1"},
                   {Level::note, "sent",
                    "\"sent\" on ftdi_sio means \"left the transmitter\""},
                   {Level::ok, "access", "may read and write it"}},
                  {}},
        CheckCase{"cdc_acm_says_what_sent_means",
                  [](CheckTree &t) {
                    t.line("ttyACM0", "cdc_acm", "2e8a:000a");
                    return t.dev("ttyACM0");
                  },
                  {{Level::note, "sent", "means \"accepted by the adapter\""}},
                  {}},
        CheckCase{"missing_node",
                  [](CheckTree &t) { return t.dev("ttyUSB9"); },
                  {{Level::problem, "node", "does not exist; fix: plug"}},
                  {"node"}},
        CheckCase{"regular_file",
                  [](CheckTree &t) {
                    CheckTree::write(t.root_ / "dev/ttyUSB0", "");
                    return t.dev("ttyUSB0");
                  },
                  {{Level::problem, "node", "is no device node"}},
                  {"node"}},
        CheckCase{"phantom_port",
                  [](CheckTree &t) {
                    t.line("ttyS2", "serial8250", "", "0");
                    return t.dev("ttyS2");
                  },
                  {{Level::problem, "node", "no UART found"}},
                  {"node"}},
        CheckCase{"holders_open_and_flock",
                  [](CheckTree &t) {
                    t.line("ttyUSB0", "ftdi_sio", "0403:6001");
                    t.process(4711, "screen", false, "ttyUSB0");
                    t.process(4712, "picocom", false, "ttyUSB0");
                    t.process(4800, "bash", false);
                    struct stat node {};
                    ::stat(t.pts_.c_str(), &node);
                    std::array<char, 64> file{};
                    std::snprintf(file.data(), file.size(), "%02x:%02x:%llu",
                                  ::major(node.st_dev), ::minor(node.st_dev),
                                  static_cast<unsigned long long>(node.st_ino));
                    // picocom's flock, and two waiting for it as the kernel
                    // shows them: screen, which has the line open but no
                    // lock, and bash, which has neither. A waiter's line is
                    // a holder's with "->" before it.
                    const std::string on = std::string{file.data()} + " 0 EOF";
                    CheckTree::write(
                        t.root_ / "proc/locks",
                        "1: FLOCK  ADVISORY  WRITE 4712 " + on +
                            "\n1: -> FLOCK  ADVISORY  WRITE 4711 " + on +
                            "\n1: -> FLOCK  ADVISORY  WRITE 4800 " + on);
                    return t.dev("ttyUSB0");
                  },
                  {{Level::problem, "holder",
                    "screen (4711) has it open: the run and it would both "
                    "use the line"},
                   {Level::problem, "holder",
                    "picocom (4712, lock) holds a lock on it"},
                   {Level::problem, "holder", "kill 4712"}},
                  {"holder", "holder"}},
        CheckCase{"lock_files_live_stale_and_junk",
                  [](CheckTree &t) {
                    t.line("ttyUSB0", "ftdi_sio", "0403:6001");
                    t.link("by-id", "usb-Maker-if00-port0", "ttyUSB0");
                    const pid_t live = live_holder().pid();
                    t.process(live, "minicom", false);
                    CheckTree::write(
                        t.root_ / "run/lock/LCK..serial_by-id_usb-Maker-if00-"
                                  "port0",
                        "      " + std::to_string(live));
                    CheckTree::write(t.root_ / "run/lock/LCK..ttyUSB0",
                                     std::to_string(gone_pid()));
                    fs::create_directories(t.root_ / "var/lock");
                    ::mkfifo((t.root_ / "var/lock/LCK..ttyUSB0").c_str(), 0644);
                    return (t.root_ / "dev/serial/by-id/usb-Maker-if00-port0")
                        .string();
                  },
                  {{Level::problem, "lock_file",
                    "LCK..serial_by-id_usb-Maker-if00-port0: lock file by "
                    "uid " +
                        std::to_string(::geteuid()) + ", naming PID "},
                   {Level::note, "lock_file", "which is gone: stale"},
                   {Level::note, "lock_file",
                    "var/lock/LCK..ttyUSB0 is no lock file (a FIFO"}},
                  {"lock_file"}},
        CheckCase{
            "strangers_lock_file_is_ignored",
            strangers_file_naming_a_live_process,
            {{Level::note, "lock_file", "run/lock/LCK..ttyUSB0 is ignored ("}},
            {}},
        // A stranger's file naming a live process whose user cannot be seen
        // (no status of it in this /proc): no run waits for it, but it may
        // be a member's session, so it is not to be removed.
        CheckCase{"hidden_process_lock_file_is_left",
                  strangers_file_naming_a_live_process,
                  {{Level::note, "lock_file",
                    "is alive and may be a member's session"},
                   {Level::note, "lock_file", "leave it; it goes when PID "}},
                  {}},
        CheckCase{"getty_on_the_line",
                  [](CheckTree &t) {
                    t.line("ttyS0", "serial8250", "", "4");
                    t.process(612, "agetty", true, "ttyS0");
                    return t.dev("ttyS0");
                  },
                  {{Level::problem, "terminal",
                    "agetty (612) has " /* then the path */},
                   {Level::problem, "terminal",
                    "sudo systemctl disable --now serial-getty@ttyS0.service"}},
                  {"terminal"}},
        // A getty on a pseudo-terminal: no serial-getty@ unit, which
        // cannot exist for pts/N, but its own unit if its cgroup shows one.
        CheckCase{"getty_on_a_pty_in_a_service",
                  [](CheckTree &t) {
                    t.process(612, "agetty", true, "",
                              {0, "0::/system.slice/pty-login.service", ""});
                    return t.pts_;
                  },
                  {{Level::problem, "terminal",
                    "agetty (612) has " /* then the path */},
                   {Level::problem, "terminal",
                    "a login prompt on the line; fix: sudo systemctl disable "
                    "--now pty-login.service, which runs agetty (612), or end "
                    "it: kill 612"}},
                  {"terminal"}},
        CheckCase{"getty_on_a_pty_in_a_session",
                  [](CheckTree &t) {
                    t.process(
                        612, "agetty", true, "",
                        {0, "0::/user.slice/user-0.slice/session-2.scope", ""});
                    return t.pts_;
                  },
                  {{Level::problem, "terminal",
                    "a login prompt on the line; fix: end agetty (612): kill "
                    "612"}},
                  {"terminal"}},
        CheckCase{
            "kernel_console_active",
            [](CheckTree &t) {
              t.line("ttyS0", "serial8250", "", "4");
              CheckTree::write(t.root_ / "proc/consoles",
                               "ttyS0                -W- (EC p a)    "
                               "4:64");
              return t.dev("ttyS0");
            },
            {{Level::problem, "console", "the kernel console is on ttyS0"}},
            {"console"}},
        // The console on ttyS10, by every source there is: ttyS1 is not it.
        CheckCase{"console_on_ttyS10_is_not_ttyS1",
                  [](CheckTree &t) {
                    t.line("ttyS1", "serial8250", "", "4");
                    CheckTree::write(t.root_ / "proc/consoles",
                                     "ttyS10               -W- (EC p a)    "
                                     "4:74");
                    CheckTree::write(t.root_ / "sys/class/tty/console/active",
                                     "tty0 ttyS10");
                    CheckTree::write(t.root_ / "proc/cmdline",
                                     "console=ttyS10,115200n8 console=tty0 "
                                     "quiet");
                    return t.dev("ttyS1");
                  },
                  {},
                  {}},
        CheckCase{"console_argument_for_the_line_after_another",
                  [](CheckTree &t) {
                    t.line("ttyS1", "serial8250", "", "4");
                    CheckTree::write(t.root_ / "proc/cmdline",
                                     "console=ttyS10,115200n8 "
                                     "console=ttyS1,9600 quiet");
                    return t.dev("ttyS1");
                  },
                  {{Level::problem, "console",
                    "the kernel console is on ttyS1 (console=ttyS1,9600 on "
                    "the kernel command line)"},
                   {Level::problem, "console",
                    "fix: remove console=ttyS1,9600 from the kernel"}},
                  {"console"}},
        CheckCase{"console_argument_through_serial0",
                  [](CheckTree &t) {
                    t.line("ttyS0", "bcm2835-aux-uart", "", "");
                    fs::create_symlink("ttyS0", t.root_ / "dev/serial0");
                    t.model("Raspberry Pi 3 Model B Rev 1.2");
                    CheckTree::write(t.root_ / "proc/cmdline",
                                     "coherent_pool=1M console=serial0,115200 "
                                     "console=tty1 root=/dev/mmcblk0p2");
                    return t.dev("serial0");
                  },
                  {{Level::problem, "console",
                    "(console=serial0,115200 on the kernel command line)"},
                   {Level::ok, "pi_uart", "/dev/serial0 is ttyS0"},
                   {Level::note, "mini_uart", "follows the VPU core clock"}},
                  {"console"}},
        CheckCase{
            "getty_unit_enabled_and_running",
            [](CheckTree &t) {
              t.line("ttyS0", "serial8250", "", "4");
              const fs::path wants =
                  t.root_ / "etc/systemd/system/getty.target.wants";
              fs::create_directories(wants);
              fs::create_symlink("/lib/systemd/system/serial-getty@.service",
                                 wants / "serial-getty@ttyS0.service");
              fs::create_directories(t.root_ / "sys/fs/cgroup/system.slice/"
                                               "system-serial\\x2dgetty.slice/"
                                               "serial-getty@ttyS0.service");
              return t.dev("ttyS0");
            },
            {{Level::problem, "getty",
              "serial-getty@ttyS0.service runs and starts at boot"},
             {Level::problem, "getty",
              "fix: sudo systemctl disable --now "
              "serial-getty@ttyS0.service"}},
            {"getty"}},
        CheckCase{"getty_unit_from_the_generator",
                  [](CheckTree &t) {
                    t.line("ttyAMA0", "uart-pl011", "", "32");
                    const fs::path wants =
                        t.root_ / "run/systemd/generator/getty.target.wants";
                    fs::create_directories(wants);
                    fs::create_symlink(
                        "/lib/systemd/system/serial-getty@.service",
                        wants / "serial-getty@ttyAMA0.service");
                    return t.dev("ttyAMA0");
                  },
                  {{Level::problem, "getty", "does not run now"},
                   {Level::problem, "getty",
                    "mask --now serial-getty@ttyAMA0.service"}},
                  {"getty"}},
        CheckCase{"modemmanager_candidate",
                  [](CheckTree &t) {
                    t.line("ttyACM0", "cdc_acm", "2e8a:000a");
                    t.process(300, "ModemManager", false, "",
                              {0, "0::/system.slice/ModemManager.service", ""});
                    CheckTree::write(t.root_ / "run/udev/data" /
                                         ("c" + t.char_entry()),
                                     "S:serial/by-id/usb-x\nE:ID_MM_CANDIDATE="
                                     "1\nE:ID_VENDOR=Maker\nG:systemd");
                    return t.dev("ttyACM0");
                  },
                  {{Level::problem, "modemmanager",
                    "ModemManager (300) runs and udev marks ttyACM0 "
                    "ID_MM_CANDIDATE=1"},
                   {Level::problem, "modemmanager",
                    "ENV{ID_MM_DEVICE_IGNORE}=\"1\""}},
                  {"modemmanager"}},
        CheckCase{"modemmanager_told_to_ignore",
                  [](CheckTree &t) {
                    t.line("ttyACM0", "cdc_acm", "2e8a:000a");
                    t.process(300, "ModemManager", false, "",
                              {0, "0::/system.slice/ModemManager.service", ""});
                    CheckTree::write(t.root_ / "run/udev/data" /
                                         ("c" + t.char_entry()),
                                     "E:ID_MM_CANDIDATE=1\n"
                                     "E:ID_MM_DEVICE_IGNORE=1");
                    return t.dev("ttyACM0");
                  },
                  {{Level::ok, "modemmanager", "leaves the line alone"}},
                  {}},
        CheckCase{"candidate_without_modemmanager",
                  [](CheckTree &t) {
                    t.line("ttyACM0", "cdc_acm", "2e8a:000a");
                    CheckTree::write(t.root_ / "run/udev/data" /
                                         ("c" + t.char_entry()),
                                     "E:ID_MM_CANDIDATE=1");
                    return t.dev("ttyACM0");
                  },
                  {},
                  {}},
        // brltty's rules name a device as the kernel's PRODUCT does, in
        // hex without leading zeros; sysfs's ids have them. Commented-out
        // rules for the same device come first, and count for nothing.
        CheckCase{
            "brltty_rule_by_product",
            [](CheckTree &t) {
              t.line("ttyUSB0", "ftdi_sio", "0403:6001");
              CheckTree::write(
                  t.root_ / "usr/lib/udev/rules.d/85-brltty.rules",
                  "# ENV{PRODUCT}==\"403/6001/*\", "
                  "ENV{BRLTTY_BRAILLE_DRIVER}=\"fs\"\n"
                  "  \t#ATTRS{idVendor}==\"0403\", "
                  "ATTRS{idProduct}==\"6001\"\n"
                  "ENV{PRODUCT}==\"403/6010/*\", GOTO=\"brltty_usb_run\"\n"
                  "ENV{PRODUCT}==\"403/6001/*\", "
                  "ENV{BRLTTY_BRAILLE_DRIVER}=\"fs\", "
                  "GOTO=\"brltty_usb_run\"");
              return t.dev("ttyUSB0");
            },
            {{Level::problem, "brltty",
              "brltty's udev rule /usr/lib/udev/rules.d/"
              "85-brltty.rules:4 matches 0403:6001: brltty takes"}},
            {"brltty"}},
        CheckCase{"brltty_rule_by_product_with_zeros_in_both_ids",
                  [](CheckTree &t) {
                    t.line("ttyACM0", "cdc_acm", "04d8:000a");
                    CheckTree::write(t.root_ /
                                         "lib/udev/rules.d/85-brltty.rules",
                                     "ENV{PRODUCT}==\"4d8/a/*\", "
                                     "GOTO=\"brltty_usb_run\"");
                    return t.dev("ttyACM0");
                  },
                  {{Level::problem, "brltty",
                    "/lib/udev/rules.d/85-brltty.rules:1 matches 04d8:000a"}},
                  {"brltty"}},
        CheckCase{
            "brltty_rules_for_the_device_all_commented_out",
            [](CheckTree &t) {
              t.line("ttyUSB0", "ftdi_sio", "0403:6001");
              CheckTree::write(
                  t.root_ / "etc/udev/rules.d/85-brltty.rules",
                  "#ENV{PRODUCT}==\"403/6001/*\", GOTO=\"brltty_usb_run\"\n"
                  "   # ATTRS{idVendor}==\"0403\", "
                  "ATTRS{idProduct}==\"6001\"");
              return t.dev("ttyUSB0");
            },
            {},
            {}},
        CheckCase{"brltty_rule_by_attributes",
                  [](CheckTree &t) {
                    t.line("ttyUSB0", "ftdi_sio", "0403:6001");
                    CheckTree::write(
                        t.root_ / "etc/udev/rules.d/90-brltty-usb.rules",
                        "ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\","
                        " ENV{BRLTTY_BRAILLE_DRIVER}=\"fs\"");
                    return t.dev("ttyUSB0");
                  },
                  {{Level::problem, "brltty", "90-brltty-usb.rules:1"}},
                  {"brltty"}},
        CheckCase{
            "brltty_running_without_a_rule",
            [](CheckTree &t) {
              t.line("ttyUSB0", "ftdi_sio", "0403:6001");
              t.process(77, "brltty", false, "",
                        {0, "0::/system.slice/brltty.service", ""});
              CheckTree::write(
                  t.root_ / "usr/lib/udev/rules.d/85-brltty.rules",
                  "ENV{PRODUCT}==\"1a86/7523/*\", GOTO=\"brltty_usb_run\"");
              return t.dev("ttyUSB0");
            },
            {{Level::ok, "brltty",
              "brltty (77) runs; none of its udev rules matches"}},
            {}}),
    [](const auto &info) { return std::string{info.param.name}; });

// Whom a lock file that counts is said to be of, and whether the check
// says to end the process it names: only the file's owner's own process
// that holds the line. The owner is nobody where the suite runs as root,
// else the suite's own user (named "tester" in the fake /etc/passwd).
struct ClaimCase {
  const char *name;
  // The named process's real UID in its status: the owner's, root's, or
  // none (no status file).
  enum class Runner { owner, root, unseen } runner;
  bool holds; // it has the line open
  const char *command;
  bool kill;             // the check says to end it
  const char *known;     // what the finding adds of the named process
  const char *tail = ""; // and how that ends
};
void PrintTo(const ClaimCase &c, std::ostream *os) { *os << c.name; }

class Claim : public CheckTree,
              public testing::WithParamInterface<ClaimCase> {};

TEST_P(Claim, NamesTheOwnerAndEndsOnlyItsHolder) {
  const ClaimCase &c = GetParam();
  const uid_t owner = ::geteuid() == 0 ? 65534 : ::geteuid();
  const std::string owner_name = owner == 65534 ? "nobody" : "tester";
  const std::string id = std::to_string(owner);
  write(root_ / "etc/passwd", "root:x:0:0::/root:/bin/sh\n" + owner_name +
                                  ":x:" + id + ":" + id + "::/:/bin/sh");
  line("ttyUSB0", "ftdi_sio", "0403:6001");
  // Nobody may use the line, so that nobody's file counts.
  ASSERT_EQ(::chmod(pts_.c_str(), 0666), 0);
  const pid_t pid = live_holder().pid();
  process(pid, c.command, false, c.holds ? "ttyUSB0" : "",
          {c.runner == ClaimCase::Runner::owner  ? std::optional{owner}
           : c.runner == ClaimCase::Runner::root ? std::optional<uid_t>{0}
                                                 : std::nullopt,
           "", ""});
  const fs::path file = root_ / "run/lock/LCK..ttyUSB0";
  write(file, "      " + std::to_string(pid));
  if (owner != ::geteuid()) {
    ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
  }
  const auto report = mirolet::examine(dev("ttyUSB0"), root_.string());
  const std::string text = mirolet::check_text(report);
  const auto claim =
      std::find_if(report.findings.begin(), report.findings.end(),
                   [](const auto &f) { return f.topic == "lock_file"; });
  ASSERT_NE(claim, report.findings.end()) << text;
  EXPECT_EQ(claim->level, Level::problem) << text;
  EXPECT_NE(claim->text.find("LCK..ttyUSB0: lock file by " + owner_name +
                             ", naming PID " + std::to_string(pid) + " (" +
                             c.command + "): the run will find the line busy" +
                             c.known),
            std::string::npos)
      << text;
  EXPECT_TRUE(std::string_view{c.tail}.empty()
                  ? claim->text.ends_with("busy")
                  : claim->text.find(c.tail) != std::string::npos)
      << text;
  const std::string kill = "quit " + std::string{c.command} + " (kill " +
                           std::to_string(pid) +
                           "); its lock file goes with it";
  const std::string ask = "ask " + owner_name +
                          " what holds the line, then remove the file (sudo "
                          "rm " +
                          file.string() + ")";
  EXPECT_EQ(claim->fix, c.kill ? kill : ask) << text;
  EXPECT_EQ(claim->text.find("kill"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Claim,
    testing::Values(
        ClaimCase{"owners_holder", ClaimCase::Runner::owner, true, "minicom",
                  true, ""},
        ClaimCase{"owners_process_not_holding", ClaimCase::Runner::owner, false,
                  "minicom", false, "; PID ", "'s but is not seen holding it"},
        ClaimCase{"root_daemon_named", ClaimCase::Runner::root, true, "sshd",
                  false, "; PID ", " runs as root, not as "},
        ClaimCase{"named_process_unseen", ClaimCase::Runner::unseen, true,
                  "sshd", false, "; whose PID ", " is cannot be seen"}),
    [](const auto &info) { return std::string{info.param.name}; });

// Whether a process named ModemManager or brltty is taken for the
// system's daemon: only root's, in the daemon's system unit or running the
// daemon's program, or by its name alone where neither can be read.
struct DaemonCase {
  const char *name;
  const char *command; // ModemManager or brltty
  CheckTree::Identity identity;
  bool counts;
};
void PrintTo(const DaemonCase &c, std::ostream *os) { *os << c.name; }

class Daemon : public CheckTree,
               public testing::WithParamInterface<DaemonCase> {};

// ModemManager on a candidate line is a problem; brltty without a matching
// rule an ok finding: either is there only if the process counts.
TEST_P(Daemon, BelievesOnlyRootsOwn) {
  const DaemonCase &c = GetParam();
  const bool modem = std::string_view{c.command} == "ModemManager";
  if (modem) {
    line("ttyACM0", "cdc_acm", "2e8a:000a");
    write(root_ / "run/udev/data" / ("c" + char_entry()),
          "E:ID_MM_CANDIDATE=1");
  } else {
    line("ttyUSB0", "ftdi_sio", "0403:6001");
  }
  process(300, c.command, false, "", c.identity);
  process(301, "bash", false, "", {0, "0::/init.scope", "/usr/bin/bash"});
  const auto report =
      mirolet::examine(dev(modem ? "ttyACM0" : "ttyUSB0"), root_.string());
  const std::string text = mirolet::check_text(report);
  const std::string seen =
      modem ? "problem: modemmanager: ModemManager (300) runs and udev marks"
            : "ok: brltty: brltty (300) runs";
  EXPECT_EQ(text.find(seen) != std::string::npos, c.counts) << text;
  EXPECT_EQ(text.find(modem ? "modemmanager" : "brltty") != std::string::npos,
            c.counts)
      << text;
  EXPECT_EQ(mirolet::check_status(report), modem && c.counts ? 1 : 0) << text;
}

constexpr const char *session =
    "0::/user.slice/user-65534.slice/session-4.scope";

INSTANTIATE_TEST_SUITE_P(
    Cases, Daemon,
    testing::Values(
        DaemonCase{"mm_root_in_its_unit",
                   "ModemManager",
                   {0, "0::/system.slice/ModemManager.service", ""},
                   true},
        DaemonCase{"mm_root_hybrid_hierarchy",
                   "ModemManager",
                   {0,
                    "12:pids:/system.slice/ModemManager.service\n"
                    "1:name=systemd:/system.slice/ModemManager.service",
                    ""},
                   true},
        DaemonCase{"mm_root_its_program_elsewhere",
                   "ModemManager",
                   {0, "0::/user.slice/user-0.slice/session-1.scope",
                    "/usr/sbin/ModemManager (deleted)"},
                   true},
        DaemonCase{"mm_root_nothing_else_readable", "ModemManager",
                   CheckTree::Identity{0, "", ""}, true},
        DaemonCase{"mm_nobody_by_name",
                   "ModemManager",
                   {65534, session, "/usr/bin/sleep"},
                   false},
        DaemonCase{"mm_nobody_nothing_else_readable", "ModemManager",
                   CheckTree::Identity{65534, "", ""}, false},
        DaemonCase{"mm_nobody_in_its_unit_name",
                   "ModemManager",
                   {65534, "0::/system.slice/ModemManager.service",
                    "/usr/sbin/ModemManager"},
                   false},
        DaemonCase{"mm_without_status", "ModemManager",
                   CheckTree::Identity{std::nullopt,
                                       "0::/system.slice/ModemManager.service",
                                       "/usr/sbin/ModemManager"},
                   false},
        DaemonCase{"mm_root_renamed_sleep",
                   "ModemManager",
                   {0, "0::/user.slice/user-0.slice/session-1.scope",
                    "/usr/bin/sleep"},
                   false},
        DaemonCase{"mm_root_unit_under_a_user_manager",
                   "ModemManager",
                   {0,
                    "0::/user.slice/user-0.slice/user@0.service/app.slice/"
                    "ModemManager.service",
                    ""},
                   false},
        DaemonCase{"brltty_root_in_its_unit",
                   "brltty",
                   {0, "0::/system.slice/brltty.service", ""},
                   true},
        DaemonCase{"brltty_root_instance",
                   "brltty",
                   {0,
                    "0::/system.slice/system-brltty.slice/"
                    "brltty@-sys-devices-usb1-1\\x2d1.service",
                    ""},
                   true},
        DaemonCase{"brltty_nobody_by_name",
                   "brltty",
                   {65534, session, "/usr/bin/sleep"},
                   false},
        DaemonCase{"brltty_nobody_in_its_unit_name",
                   "brltty",
                   {65534, "0::/system.slice/brltty.service", ""},
                   false},
        DaemonCase{"brltty_root_other_unit_other_program",
                   "brltty",
                   {0, "0::/system.slice/cron.service", "/usr/bin/sleep"},
                   false}),
    [](const auto &info) { return std::string{info.param.name}; });

// A real process that named itself ModemManager, not root's (as root the
// suite gives it to nobody), checks the line with the tree's /proc the
// kernel's own: it must not take itself for the daemon.
TEST_F(CheckTree, StrangersModemManagerIsNoProblem) {
  for (const std::string &entry : entries("/proc")) {
    if (small_file("/proc/" + entry + "/comm") == "ModemManager\n") {
      GTEST_SKIP() << "a ModemManager runs on this host";
    }
  }
  line("ttyACM0", "cdc_acm", "2e8a:000a");
  write(root_ / "run/udev/data" / ("c" + char_entry()), "E:ID_MM_CANDIDATE=1");
  fs::create_directory_symlink("/proc", root_ / "proc");
  // Open to every user, as /sys is.
  ASSERT_EQ(::system(("chmod -R go+rX " + root_.string()).c_str()), 0);
  ASSERT_EQ(::chmod(pts_.c_str(), 0666), 0);
  const std::string device = dev("ttyACM0");
  const std::string root = root_.string();
  const auto text = text_as_nobody(
      [&] {
        ::prctl(PR_SET_NAME, "ModemManager");
        const auto report = mirolet::examine(device, root);
        return small_file("/proc/self/comm") + mirolet::check_text(report) +
               "status " + std::to_string(mirolet::check_status(report));
      },
      ::geteuid() == 0);
  ASSERT_TRUE(text) << "the check as another user did not report";
  EXPECT_TRUE(text->starts_with("ModemManager\n")) << *text;
  EXPECT_EQ(text->find("modemmanager"), std::string::npos) << *text;
  EXPECT_TRUE(text->ends_with("status 0")) << *text;
}

// Nodes that are no line, on the real /dev: known by their numbers or by
// the real sysfs.
TEST(CheckNode, TellsNodesThatAreNoLine) {
  // The pieces tell three ways of being no line apart; each must be in the first finding, ahead of
  // whatever else is reported.
  const std::array<std::pair<const char *, const char *>, 3> cases{{
      {"/dev/ptmx", "a pseudo-terminal master"},
      {"/dev/tty", "whichever terminal the caller has"},
      {"/dev/null", "a mem device, not a terminal"},
  }};
  for (const auto &[path, piece] : cases) {
    const auto report = mirolet::examine(path, "/");
    // Has to stop the test here, as front() on an empty vector is undefined.
    ASSERT_FALSE(report.findings.empty()) << path;
    EXPECT_EQ(report.findings.front().level, Level::problem) << path;
    EXPECT_NE(report.findings.front().text.find(piece), std::string::npos)
        << mirolet::check_text(report);
    EXPECT_EQ(mirolet::check_status(report), 1);
  }
  // Without sysfs the number alone cannot tell: said, and left to an open.
  const auto unknown = mirolet::examine("/dev/null", "/nonexistent");
  EXPECT_EQ(mirolet::check_status(unknown), 0) << mirolet::check_text(unknown);
  EXPECT_NE(mirolet::check_text(unknown).find(
                "what this check cannot see: whether /dev/null is a "
                "terminal"),
            std::string::npos)
      << mirolet::check_text(unknown);
}

// Pseudo-terminals of the test's own, their slaves closed, held until it
// ends. The kernel gives each new one the lowest free number, so for one
// whose minor is above 255 (which the kernel's encoding of a controlling
// terminal in /proc/PID/stat keeps apart from the low byte) those below it
// are held meanwhile. path() is the last one's, "" if the kernel gave no
// more (its pty limit, or the test's descriptors).
class Ptys {
public:
  explicit Ptys(bool minor_above_255) {
    for (int opened = 0; opened < 4096; ++opened) {
      int master = -1;
      int slave = -1;
      std::array<char, 64> name{};
      if (::openpty(&master, &slave, name.data(), nullptr, nullptr) != 0) {
        return;
      }
      masters_.push_back(master);
      struct stat status {};
      const bool known = ::fstat(slave, &status) == 0;
      ::close(slave);
      if (known && (!minor_above_255 || ::minor(status.st_rdev) > 255)) {
        path_ = name.data();
        number_ = status.st_rdev;
        return;
      }
    }
  }
  ~Ptys() {
    for (const int master : masters_) {
      ::close(master);
    }
  }
  Ptys(const Ptys &) = delete;
  Ptys &operator=(const Ptys &) = delete;
  const std::string &path() const { return path_; }
  dev_t number() const { return number_; }

private:
  std::vector<int> masters_;
  std::string path_;
  dev_t number_ = 0;
};

// The problem lines of a text report.
std::vector<std::string> problem_lines(const std::string &text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (text.compare(at, 9, "problem: ") == 0) {
      lines.push_back(text.substr(at, end - at));
    }
    at = end + 1;
  }
  return lines;
}

// A pseudo-terminal slave is a usable line; as a session's controlling
// terminal it is that session's own terminal, and the session is what
// holds it for everyone else. The check run in the session (mirolet --check
// $(tty)) names neither itself as that session nor as a holder.
void expect_session_seen(const std::string &pts) {
  {
    const auto report = mirolet::examine(pts, "/");
    EXPECT_EQ(mirolet::check_status(report), 0) << mirolet::check_text(report);
    EXPECT_EQ(report.sent, "kernel");
    EXPECT_NE(mirolet::check_text(report).find("is pseudo-terminal pts/"),
              std::string::npos)
        << mirolet::check_text(report);
  }
  std::array<int, 2> ends{-1, -1};
  ASSERT_EQ(::pipe(ends.data()), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    ::setsid();
    const int fd = ::open(pts.c_str(), O_RDWR);
    if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) {
      ::_exit(1);
    }
    // A getty on a pseudo-terminal, whose fix is no serial-getty@pts/N.
    ::prctl(PR_SET_NAME, "agetty");
    const std::string text = mirolet::check_text(mirolet::examine(pts, "/"));
    (void)!::write(ends[1], text.data(), text.size());
    ::close(ends[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(ends[1]);
  const std::string own = read_to_end(ends[0]);
  ::close(ends[0]);
  const auto others = mirolet::examine(pts, "/");
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string text = mirolet::check_text(others);
  // The fix names the unit the test runs in, if that is a service.
  const std::string session = "problem: terminal: agetty (" +
                              std::to_string(child) + ") has " + pts +
                              " as its controlling terminal: a login prompt "
                              "on the line; fix: ";
  const auto problems = problem_lines(text);
  ASSERT_EQ(problems.size(), 1U) << text;
  EXPECT_TRUE(problems.front().starts_with(session)) << text;
  EXPECT_TRUE(problems.front().ends_with("kill " + std::to_string(child)))
      << text;
  EXPECT_EQ(text.find("serial-getty@"), std::string::npos) << text;
  ASSERT_NE(own, "") << "the check in the session did not report";
  const auto own_problems = problem_lines(own);
  EXPECT_TRUE(std::none_of(own_problems.begin(), own_problems.end(),
                           [](const std::string &line) {
                             return line.starts_with("problem: terminal:") ||
                                    line.starts_with("problem: holder:");
                           }))
      << own;
  if (!std::string_view{MIROLET_EMULATOR}.empty()) {
    GTEST_SKIP() << "its own terminal: qemu-user makes up /proc/self/stat "
                    "without the controlling terminal; the native suite "
                    "shows it on a real kernel";
  }
  EXPECT_EQ(own_problems,
            std::vector<std::string>{
                "problem: node: " + pts +
                " is this session's own terminal: the byte and the line "
                "settings would go to it; fix: run from another terminal, or "
                "name the controller's line; mirolet --list shows the serial "
                "devices"})
      << own;
}

TEST(CheckNode, KnowsACallersOwnTerminal) {
  const Ptys pty{false};
  ASSERT_NE(pty.path(), "");
  expect_session_seen(pty.path());
}

TEST(CheckNode, KnowsATerminalWhoseMinorIsAbove255) {
  const Ptys pty{true};
  if (pty.path().empty()) {
    GTEST_SKIP() << "the kernel gave no pseudo-terminal above pts/255 (its "
                    "limit, or this test's descriptors)";
  }
  expect_session_seen(pty.path());
}

// A process's name is its own to choose, 15 bytes of anything: after the
// kernel's "PID (", the name ") R 1 1 1 34818" reads, cut at the first
// ')', as a process of session 1 on pts/2. A stranger (nobody, where the
// suite is root) forges the test's own pseudo-terminal so, without any
// terminal: it is no session on it. Where other tests hold many
// pseudo-terminals the number is longer, and the name drops the blanks
// that scanf does not need.
TEST(CheckNode, AProcessNameForgesNoSession) {
  const Ptys pty{false};
  ASSERT_NE(pty.path(), "");
  const unsigned major_number = ::major(pty.number());
  const unsigned minor_number = ::minor(pty.number());
  const std::string encoded =
      std::to_string((minor_number & 0xff) | (major_number << 8) |
                     ((minor_number & ~0xffU) << 12));
  std::string forged = ") R 1 1 1 " + encoded;
  if (forged.size() > 15) {
    forged = ")R1 1 1 " + encoded;
  }
  if (forged.size() > 15) {
    GTEST_SKIP() << "the pseudo-terminal's number does not fit in a name: "
                 << pty.path();
  }
  const LiveProcess stranger{
      [] {
        return ::setsid() > 0 &&
               (::geteuid() != 0 || LiveProcess::become(65534, 65534));
      },
      [&] { return ::prctl(PR_SET_NAME, forged.c_str()); }};
  ASSERT_TRUE(stranger.ready() && stranger.result() == 0);
  const std::string dir = "/proc/" + std::to_string(stranger.pid());
  if (small_file(dir + "/comm") != forged + "\n") {
    GTEST_SKIP() << "the kernel did not take the name: "
                 << small_file(dir + "/comm");
  }
  const Process read = parse_stat(small_file(dir + "/stat", 1024));
  EXPECT_EQ(read.pid, stranger.pid());
  EXPECT_EQ(read.command, forged);
  EXPECT_EQ(read.terminal, dev_t{0});
  const auto report = mirolet::examine(pty.path(), "/");
  const std::string text = mirolet::check_text(report);
  EXPECT_EQ(problem_lines(text), std::vector<std::string>{}) << text;
  EXPECT_EQ(text.find(std::to_string(stranger.pid())), std::string::npos)
      << text;
}

// The stat line as the kernel writes it: the name between the first '('
// and the last ')', whatever it holds; the terminal's number as
// new_encode_dev() packs it, minor's low byte, then the major, then the
// minor's other bits.
TEST(Stat, ReadsTheNameToTheLastParenthesisAndTheWholeTerminal) {
  struct StatCase {
    std::string text;
    pid_t pid;
    std::string command;
    dev_t terminal;
  };
  const std::string rest = " -1 4194560 120 0 0 0 1 2 0 0 20 0 1 0 123";
  const std::array<StatCase, 13> cases{{
      // pts/2: 136 << 8 | 2.
      {"4242 (bash) S 4200 4242 4242 34818" + rest, 4242, "bash",
       ::makedev(136, 2)},
      {"4242 () R 1 1 1 34818) S 1 4242 4242 0" + rest, 4242, ") R 1 1 1 34818",
       0},
      {"4242 ()R1 1 1 1083437) S 1 4242 4242 0" + rest, 4242, ")R1 1 1 1083437",
       0},
      {"77 ((sd-pam)) S 1 77 77 0" + rest, 77, "(sd-pam)", 0},
      // ttyS1, 4:65.
      {"5 (a b) c) S 1 5 5 1089" + rest, 5, "a b) c", ::makedev(4, 65)},
      // ttyUSB0, 188:0.
      {"6 (picocom) S 1 6 6 48128" + rest, 6, "picocom", ::makedev(188, 0)},
      // pts/301: 301 & 0xff = 45, 136 << 8 = 34816, 256 << 12 = 1048576.
      {"9 (agetty) S 1 9 9 1083437" + rest, 9, "agetty", ::makedev(136, 301)},
      // The highest minor: 0xff, 136 << 8, 0xfff00 << 12.
      {"9 (x) S 1 9 9 4293953791" + rest, 9, "x", ::makedev(136, 1048575)},
      {"9 x) S 1 9 9 34818" + rest, 0, "", 0},
      {"9 (x S 1 9 9 34818" + rest, 0, "", 0},
      {"0 (x) S 1 9 9 34818" + rest, 0, "", 0},
      {"9 (x) S 1 9 9", 0, "", 0},
      {"", 0, "", 0},
  }};
  for (const StatCase &c : cases) {
    const Process read = parse_stat(c.text);
    EXPECT_EQ(read.pid, c.pid) << c.text;
    EXPECT_EQ(read.command, c.command) << c.text;
    EXPECT_EQ(read.terminal, c.terminal)
        << c.text << ": " << ::major(read.terminal) << ":"
        << ::minor(read.terminal);
  }
}

// The real UID, which decides whose a process is, read strictly.
TEST(Status, GivesTheRealUidOfAWholeLineOnly) {
  const std::string head = "Name:\tModemManager\nUmask:\t0022\n";
  const std::string gid = "Gid:\t0\t0\t0\t0\nGroups:\t\n";
  const std::array<std::pair<std::string, std::optional<uid_t>>, 7> cases{{
      {head + "Uid:\t1000\t0\t0\t0\n" + gid, 1000},
      {head + "Uid:\t0\t1000\t1000\t1000\n" + gid, 0},
      {head + gid, std::nullopt},
      {head + "Uid:\t-1\t0\t0\t0\n" + gid, std::nullopt},
      {head + "Uid:\t4294967295\t0\t0\t0\n" + gid, std::nullopt},
      {head + "Uid:\t0 \t0\t0\t0\n" + gid, std::nullopt},
      {head + "Uid:\t65534\t0\t0\t0\nUid:\t0\t0\t0\t0\n" + gid, std::nullopt},
  }};
  for (const auto &[text, uid] : cases) {
    const auto got = parse_status(text);
    EXPECT_EQ(got.has_value(), uid.has_value()) << text;
    if (got && uid) {
      EXPECT_EQ(got->uid, *uid) << text;
    }
  }
}

// A value is a four-byte version and then entries of eight bytes: tag and permissions in two bytes
// each, the ID in four, the low byte first. Four entries make 4 + 4 * 8 = 36 bytes, and 92 10 00
// 00 is 0x1092 = 4242. The length is passed explicitly because the data contains zero bytes, at
// which a plain C string would end.
TEST(AclValue, ReadsOnlyWholeVersionTwoValues) {
  // version 2; owner rw-, group 4242 rw-, mask r--, other ---.
  const std::string value{"\x02\x00\x00\x00"
                          "\x01\x00\x06\x00\xff\xff\xff\xff"
                          "\x08\x00\x06\x00\x92\x10\x00\x00"
                          "\x10\x00\x04\x00\xff\xff\xff\xff"
                          "\x20\x00\x00\x00\xff\xff\xff\xff",
                          36};
  const auto entries = parse_acl(value);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 4U);
  EXPECT_EQ((*entries)[1].tag, AclEntry::Tag::group);
  EXPECT_EQ((*entries)[1].id, 4242U);
  EXPECT_EQ((*entries)[1].perm, 6U);
  EXPECT_EQ((*entries)[2].tag, AclEntry::Tag::mask);
  // One byte short: three whole entries and seven bytes of the fourth. The value is refused as a
  // whole, not read as far as it goes.
  EXPECT_FALSE(parse_acl(value.substr(0, 35)));
  // The same four entries under version 1, so the version alone causes the refusal.
  EXPECT_FALSE(parse_acl(std::string{"\x01\x00\x00\x00", 4} + value.substr(4)));
  EXPECT_FALSE(
      parse_acl(value.substr(0, 4) + "\x40\x00\x06\x00\x00\x00\x00\x00"));
}

struct AccessCheckCase {
  const char *name;
  mode_t mode;     // the node's, owned by root and group 4242
  const char *acl; // setfacl -m argument, or ""
  bool listed;     // /etc/group lists nobody in group 4242
  Level level;
  std::string piece;
  const char *group = "fans"; // group 4242's name
  const char *elsewhere = ""; // more /etc/group lines
};
void PrintTo(const AccessCheckCase &c, std::ostream *os) { *os << c.name; }

class AccessCheck : public CheckTree,
                    public testing::WithParamInterface<AccessCheckCase> {};

// As nobody, on a device node root made: what the check says about access.
TEST_P(AccessCheck, SaysWhatTheUserLacks) {
  const AccessCheckCase &c = GetParam();
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: makes a device node and gives it to "
                    "another user";
  }
  if (*c.acl != '\0' && ::system("command -v setfacl >/dev/null") != 0) {
    GTEST_SKIP() << "setfacl (Debian's acl) is not installed";
  }
  line("ttyUSB0", "ftdi_sio", "0403:6001");
  const fs::path node = root_ / "dev/ttyUSB0";
  fs::remove(node);
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | c.mode, number_), 0);
  ASSERT_EQ(::chown(node.c_str(), 0, 4242), 0);
  ASSERT_EQ(::chmod(node.c_str(), c.mode), 0);
  if (*c.acl != '\0') {
    ASSERT_EQ(
        ::system(
            ("setfacl -m " + std::string{c.acl} + " " + node.string()).c_str()),
        0);
  }
  write(root_ / "etc/passwd", "root:x:0:0::/root:/bin/sh\n"
                              "nobody:x:65534:65534::/:/bin/false");
  write(root_ / "etc/group", std::string{"root:x:0:\n"} + c.group + ":x:4242:" +
                                 (c.listed ? "someone,nobody" : "someone") +
                                 "\nnogroup:x:65534:\n" + c.elsewhere);
  for (const auto &entry : fs::recursive_directory_iterator{root_}) {
    if (entry.is_directory() && !entry.is_symlink()) {
      ::chmod(entry.path().c_str(), 0755);
    }
  }
  ::chmod(root_.c_str(), 0755);

  const auto got = text_as_nobody([&] {
    const auto report = mirolet::examine(node.string(), root_.string());
    std::string text = "none";
    for (const auto &f : report.findings) {
      if (f.topic == "access") {
        text = (f.level == Level::ok ? "ok: " : "problem: ") + f.text +
               "; fix: " + f.fix;
      }
    }
    return text;
  });
  ASSERT_TRUE(got) << "the check as nobody did not report";
  EXPECT_TRUE(got->starts_with(c.level == Level::ok ? "ok: " : "problem: "))
      << *got;
  EXPECT_NE(got->find(c.piece), std::string::npos) << *got;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AccessCheck,
    testing::Values(
        AccessCheckCase{"listed_but_not_in_this_login", 0660, "", true,
                        Level::problem,
                        "lists nobody in fans, which may open it, but this "
                        "login has not got the group yet; fix: log out and "
                        "in again"},
        AccessCheckCase{"not_listed", 0660, "", false, Level::problem,
                        "fix: sudo usermod -aG fans nobody"},
        // Listed in other groups, none of which may open it.
        AccessCheckCase{
            "listed_only_in_other_groups", 0660, "", false, Level::problem,
            "nobody may not open it, group fans may; fix: sudo "
            "usermod -aG fans nobody, then log out and in again",
            "fans", "plugdev:x:46:nobody\nusers:x:100:someone,nobody"},
        // An extended ACL: the node's own group is the owning-group entry,
        // whose id the kernel leaves unset.
        AccessCheckCase{"acl_owning_group_not_listed", 0660, "u:1000:r", false,
                        Level::problem,
                        "root:fans 0660, ACL user:1000:r--,mask::rw-; nobody "
                        "may not open it, group fans may; fix: sudo usermod "
                        "-aG fans nobody, then"},
        AccessCheckCase{"acl_owning_group_listed", 0660, "u:1000:r", true,
                        Level::problem,
                        "/etc/group lists nobody in fans, which may open it, "
                        "but this login has not got the group yet; fix: log "
                        "out and in again (id then shows fans)"},
        AccessCheckCase{"group_may_only_read", 0640, "", true, Level::problem,
                        "no group may"},
        AccessCheckCase{"everyone_may", 0666, "", false, Level::ok,
                        "root:fans 0666; nobody may read and write it"},
        AccessCheckCase{"acl_group_listed", 0600, "g:4242:rw", true,
                        Level::problem, "fix: log out and in again"},
        AccessCheckCase{"acl_group_masked", 0600, "g:4242:rw,m::r", true,
                        Level::problem, "no group may"},
        AccessCheckCase{"acl_user", 0600, "u:65534:rw", false, Level::ok,
                        "ACL user:65534:rw-,mask::rw-; nobody may read"},
        // What a getty that has ended leaves behind, the user in dialout.
        AccessCheckCase{"left_by_a_getty", 0620, "", false, Level::problem,
                        "root:tty 0620; nobody may not open it: a login "
                        "prompt or session on the line gave it to group "
                        "tty; fix: once no getty or login runs on it, sudo "
                        "udevadm trigger --action=add "
                        "/sys/class/tty/ttyUSB0 gives it back",
                        "tty"}),
    [](const auto &info) { return std::string{info.param.name}; });

// What "sent" means on a line, by its driver: the report's word, the note
// and the JSON's "sent" (read back by expect_report). Written out here,
// not taken from the driver table.
struct SentCase {
  const char *name;
  const char *line; // the line's kernel name; "" for the pty itself
  const char *driver;
  const char *usb_id;
  const char *word;
  const char *meaning;
};
void PrintTo(const SentCase &c, std::ostream *os) { *os << c.name; }

class SentWord : public CheckTree,
                 public testing::WithParamInterface<SentCase> {};

TEST_P(SentWord, IsTheDriversLevel) {
  const SentCase &c = GetParam();
  std::string device = pts_;
  if (*c.line != '\0') {
    line(c.line, c.driver, c.usb_id, *c.usb_id == '\0' ? "4" : "");
    device = dev(c.line);
  }
  const auto report = mirolet::examine(device, root_.string());
  EXPECT_EQ(report.driver, c.driver);
  EXPECT_EQ(report.sent, c.word);
  expect_report(report,
                {{Level::note, "sent",
                  "\"sent\" on " + std::string{c.driver} + " means \"" +
                      c.meaning + "\""}},
                {});
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, SentWord,
    testing::Values(SentCase{"serial8250", "ttyS0", "serial8250", "",
                             "transmitter", "left the transmitter"},
                    SentCase{"omap8250", "ttyS2", "omap8250", "", "transmitter",
                             "left the transmitter"},
                    SentCase{"pl011", "ttyAMA0", "uart-pl011", "",
                             "transmitter", "left the transmitter"},
                    SentCase{"ftdi", "ttyUSB0", "ftdi_sio", "0403:6001",
                             "transmitter", "left the transmitter"},
                    SentCase{"cp210x", "ttyUSB0", "cp210x", "10c4:ea60",
                             "adapter", "accepted by the adapter"},
                    SentCase{"ch341", "ttyUSB0", "ch341-uart", "1a86:7523",
                             "adapter", "accepted by the adapter"},
                    SentCase{"unknown_driver", "ttyXR0", "xr_serial_9", "",
                             "kernel", "handed to the kernel"},
                    SentCase{"pty", "", "pty", "", "kernel",
                             "handed to the kernel"}),
    [](const auto &info) { return std::string{info.param.name}; });

// Only who may not make files in a lock directory is told so; root may in
// any.
TEST_F(CheckTree, TellsOnlyWhoMayNotMakeFilesInTheLockDirectory) {
  line("ttyUSB0", "ftdi_sio", "0403:6001");
  const fs::path dir = root_ / "run/lock";
  fs::create_directories(dir);
  const std::string closed = "note: lock_dir: this user may not make files "
                             "in " +
                             dir.string() +
                             ": a run holds the line without a lock file "
                             "there, which minicom does not see\n";
  const auto check = [&] {
    return mirolet::check_text(
        mirolet::examine(dev("ttyUSB0"), root_.string()));
  };
  // The suite's user's own directory.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  std::string text = check();
  EXPECT_EQ(text.find("lock_dir"), std::string::npos) << text;
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  text = check();
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  if (::geteuid() != 0) {
    EXPECT_NE(text.find(closed), std::string::npos) << text;
    return;
  }
  EXPECT_EQ(text.find("lock_dir"), std::string::npos) << text;
  // As nobody, in root's tree: closed at 0755, open at 1777.
  ASSERT_EQ(::system(("chmod -R go+rX " + root_.string()).c_str()), 0);
  for (const mode_t mode : {0755, 01777}) {
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    const auto got = text_as_nobody(check);
    ASSERT_TRUE(got) << "the check as nobody did not report";
    EXPECT_EQ(got->find(closed) != std::string::npos, mode == 0755)
        << std::oct << mode << "\n"
        << *got;
    EXPECT_EQ(got->find("lock_dir") != std::string::npos, mode == 0755) << *got;
  }
}

// The group to join is the one that may open the line, whatever other
// groups /etc/group lists the user in: a pseudo-terminal that only its
// group may use (0060), checked by nobody where the suite is root, else by
// the suite's own user, its owner, whom the owner's bits shut out.
TEST_F(CheckTree, NamesTheGroupToJoinNotAnyGroupTheUserIsIn) {
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? 65534 : ::geteuid();
  struct stat node {};
  ASSERT_EQ(::stat(pts_.c_str(), &node), 0);
  if (!root && holds_group(node.st_gid)) {
    GTEST_SKIP() << "this user has its pseudo-terminal's group (devpts "
                    "mounted without gid=5 gives the opener's)";
  }
  if (node.st_gid == 46 || node.st_gid == 100) {
    GTEST_SKIP() << "the pseudo-terminal's group is one the test names";
  }
  const std::string name = root ? "nobody" : "tester";
  const std::string id = std::to_string(user);
  write(root_ / "etc/passwd", "root:x:0:0::/root:/bin/sh\n" + name +
                                  ":x:" + id + ":" + id + "::/:/bin/sh");
  ASSERT_EQ(::system(("chmod -R go+rX " + root_.string()).c_str()), 0);
  ASSERT_EQ(::chmod(pts_.c_str(), 0060), 0);
  for (const bool listed : {false, true}) {
    write(root_ / "etc/group", "fans:x:" + std::to_string(node.st_gid) +
                                   ":someone" + (listed ? "," + name : "") +
                                   "\nplugdev:x:46:" + name +
                                   "\nusers:x:100:someone," + name);
    const auto got = text_as_nobody(
        [&] {
          for (const auto &f :
               mirolet::examine(pts_, root_.string()).findings) {
            if (f.topic == "access") {
              return f.text + "; fix: " + f.fix;
            }
          }
          return std::string{"none"};
        },
        root);
    ASSERT_TRUE(got) << "the check did not report";
    EXPECT_NE(got->find(listed ? "/etc/group lists " + name +
                                     " in fans, which may open it, but this "
                                     "login has not got the group yet; fix: "
                                     "log out and in again (id then shows "
                                     "fans)"
                               : name +
                                     " may not open it, group fans may; "
                                     "fix: sudo usermod -aG fans " +
                                     name + ", then log out and in again"),
              std::string::npos)
        << *got;
  }
  ::chmod(pts_.c_str(), 0620);
}

} // namespace
} // namespace serial

namespace serial {
namespace {

// One answer to each question, whoever asks: the run, --list and --check
// on the same fake tree.
class OneAnswer : public CheckTree {};

// A live claim under the second of two by-id links to one node: the run is
// busy, --check says so, and --list names the file too.
TEST_F(OneAnswer, AClaimUnderAnyLinkIsSeenByAllThree) {
  line("ttyUSB0", "ftdi_sio", "0403:6001");
  link("by-id", "usb-Maker_Adapter_S1-if00-port0", "ttyUSB0");
  link("by-id", "usb-Maker_Adapter_S1-if00-port1", "ttyUSB0");
  const LiveProcess minicom;
  const std::string name = "LCK..serial_by-id_usb-Maker_Adapter_S1-if00-port1";
  write(root_ / "run/lock" / name, "      " + std::to_string(minicom.pid()));

  const auto taken = serial::UucpLock::take(
      dev("ttyUSB0"), serial::places_under(root_.string()));
  ASSERT_FALSE(taken.has_value()) << "the run took the line";
  EXPECT_EQ(serial::render(taken.error()), "Serial port busy");

  const auto report = mirolet::examine(dev("ttyUSB0"), root_.string());
  const auto claim =
      std::find_if(report.findings.begin(), report.findings.end(),
                   [](const auto &f) { return f.topic == "lock_file"; });
  ASSERT_NE(claim, report.findings.end()) << mirolet::check_text(report);
  EXPECT_NE(claim->text.find(name + ": lock file by"), std::string::npos)
      << claim->text;
  EXPECT_NE(claim->text.find("the run will find the line busy"),
            std::string::npos)
      << claim->text;

  const auto ports = serial::list_ports(root_.string());
  ASSERT_EQ(ports.size(), 1U);
  const auto listed =
      std::find_if(ports[0].lock_files.begin(), ports[0].lock_files.end(),
                   [&](const serial::LockFile &f) {
                     return f.file == (root_ / "run/lock" / name).string();
                   });
  ASSERT_NE(listed, ports[0].lock_files.end()) << "--list does not show it";
  EXPECT_EQ(listed->judgement.verdict, serial::Verdict::counts);
  EXPECT_EQ(listed->pid, minicom.pid());
}

// A user whom /etc/group lists in the node's group, but whose login has not
// got it yet: both --check and --list tell them to log out and in again,
// and one who is not listed to join the group.
TEST_F(OneAnswer, TheAccessAdviceIsTheSameFromListAndCheck) {
  const bool root = ::geteuid() == 0;
  line("ttyS0", "serial8250", "", "4");
  struct stat node {};
  ASSERT_EQ(::stat(pts_.c_str(), &node), 0);
  if (!root && holds_group(node.st_gid)) {
    GTEST_SKIP() << "this user has its pseudo-terminal's group (devpts "
                    "mounted without gid=5 gives the opener's)";
  }
  const std::string name = root ? "nobody" : "tester";
  const std::string id = std::to_string(root ? 65534 : ::geteuid());
  write(root_ / "etc/passwd", "root:x:0:0::/root:/bin/sh\n" + name +
                                  ":x:" + id + ":" + id + "::/:/bin/sh");
  ASSERT_EQ(::system(("chmod -R go+rX " + root_.string()).c_str()), 0);
  ASSERT_EQ(::chmod(pts_.c_str(), 0060), 0);
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "listed" : "not listed");
    write(root_ / "etc/group", "fans:x:" + std::to_string(node.st_gid) +
                                   ":someone" + (listed ? "," + name : ""));
    const auto got = text_as_nobody(
        [&] {
          std::string fix = "none";
          for (const auto &f :
               mirolet::examine(dev("ttyS0"), root_.string()).findings) {
            if (f.topic == "access") {
              fix = f.fix;
            }
          }
          const auto ports = serial::list_ports(root_.string());
          return fix + "\n" + (ports.size() == 1 ? ports[0].no_access : "?");
        },
        root);
    ASSERT_TRUE(got) << "the commands did not report";
    EXPECT_EQ(*got, listed ? "log out and in again (id then shows fans)\n"
                             "no access: log out and in again (for group "
                             "fans)"
                           : "sudo usermod -aG fans " + name +
                                 ", then log out and in again\n"
                                 "no access: add yourself to group fans");
  }
  ::chmod(pts_.c_str(), 0620);
}

} // namespace
} // namespace serial
