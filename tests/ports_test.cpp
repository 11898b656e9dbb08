// The device listing on small fake /sys and /dev trees, laid out as the
// kernel and udev lay out the real ones.
#include "as_nobody.hpp"
#include "fake_tree.hpp"
#include "host/device_names.hpp"
#include "live_process.hpp"
#include "pty.hpp"
#include "scratch.hpp"
#include "serial/ports.hpp"
#include "tool/render.hpp"

#include <array>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace serial {
namespace {

namespace fs = std::filesystem;

TEST_F(FakeTree, ListsEachRealPortWithWhatIdentifiesIt) {
  // An FTDI adapter: usb device, interface, usb-serial port.
  const fs::path ftdi_usb = device("pci0000:00/0000:00:14.0/usb1/1-1");
  usb_strings(ftdi_usb, "0403", "6001", "FTDI", "FT232R USB UART", "A1B2C3");
  device("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", "usb",
         "usbserial_generic");
  tty("ttyUSB0", device("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0",
                        "usb-serial", "ftdi_sio"));
  link("by-id", "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", "ttyUSB0");
  link("by-path", "pci-0000:00:14.0-usb-0:1:1.0-port0", "ttyUSB0");

  // A CDC-ACM board: the tty hangs off the interface itself.
  const fs::path pico = device("pci0000:00/0000:00:14.0/usb1/1-2");
  usb_strings(pico, "2e8a", "000a", "Raspberry Pi", "Pico", "E6614103E7");
  tty("ttyACM0",
      device("pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "usb", "cdc_acm"));

  // A 16550 as Linux 6.5 and later show it: the tty under serial-base
  // port and controller devices, the driver on the PNP device above.
  device("pnp0/00:01", "pnp", "serial");
  device("pnp0/00:01/00:01:0", "serial-base", "ctrl");
  tty("ttyS0", device("pnp0/00:01/00:01:0/00:01:0.0", "serial-base", "port"),
      "4");
  // The phantom: an 8250 slot with no UART behind it.
  tty("ttyS2",
      device("platform/serial8250/serial8250:0.2", "platform", "serial8250"),
      "0");
  // A PL011, as Linux 6.1 shows it: the tty straight on the AMBA device.
  tty("ttyAMA0", device("platform/9000000.pl011", "amba", "uart-pl011"), "32");
  // A virtual console and the pty multiplexer: no device behind them.
  tty("tty1", {});
  tty("ptmx", {});

  EXPECT_EQ(
      listing(),
      (std::vector<std::string>{
          "/dev/ttyACM0\tttyACM0\tcdc_acm\t2e8a:000a\tRaspberry Pi\tPico\t"
          "E6614103E7\t-\t-\t-\t-\t-",
          "/dev/ttyAMA0\tttyAMA0\tuart-pl011\t-\t-\t-\t-\t-\t-\t-\t-\t-",
          "/dev/ttyS0\tttyS0\tserial\t-\t-\t-\t-\t16550A\t-\t-\t-\t-",
          "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0\t"
          "ttyUSB0\tftdi_sio\t0403:6001\tFTDI\tFT232R USB UART\tA1B2C3\t-"
          "\t-\t-\t-\t-",
      }));
  const auto ports = list_ports(root_.string());
  ASSERT_EQ(ports.size(), 4U);
  EXPECT_EQ(ports[3].by_path,
            "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0");
  // The hardware the driver is bound to, above serial-core's port devices.
  const std::array<const char *, 4> hardware{"1-2:1.0", "9000000.pl011",
                                             "00:01", "ttyUSB0"};
  for (std::size_t i = 0; i < ports.size(); ++i) {
    EXPECT_EQ(ports[i].hardware, hardware.at(i)) << ports[i].name;
  }
}

TEST_F(FakeTree, OrdersByKernelNameNumerically) {
  for (const char *name : {"ttyS10", "ttyS2", "ttyS1"}) {
    tty(name,
        device(std::string{"platform/serial8250/"} + name, "platform",
               "serial8250"),
        "4");
  }
  const auto ports = list_ports(root_.string());
  ASSERT_EQ(ports.size(), 3U);
  EXPECT_EQ(ports[0].name, "ttyS1");
  EXPECT_EQ(ports[1].name, "ttyS2");
  EXPECT_EQ(ports[2].name, "ttyS10");
}

TEST_F(FakeTree, NoSysfsGivesNoPorts) { EXPECT_TRUE(listing().empty()); }

// What a device chooses to call itself must neither reach the terminal as
// control sequences nor shift the columns that scripts cut.
TEST_F(FakeTree, ShowsDeviceStringsEscaped) {
  const fs::path usb = device("usb1/1-1");
  usb_strings(usb, "0403", "6001", "Evil\x1b[2J\x07 Corp",
              "tab\there\nnew line",
              "back\\slash\x7f\xc2\x9b\xff M\xc3\xbcller");
  tty("ttyUSB0", device("usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio"));
  link("by-id", "usb-Evil\x1b_Corp-if00-port0", "ttyUSB0");

  const auto lines = listing();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], "/dev/serial/by-id/usb-Evil\\x1b_Corp-if00-port0\t"
                      "ttyUSB0\tftdi_sio\t0403:6001\t"
                      "Evil\\x1b[2J\\x07 Corp\t"
                      "tab\\there\\nnew line\t"
                      "back\\\\slash\\x7f\\xc2\\x9b\\xff M\xc3\xbcller"
                      "\t-\t-\t-\t-\t-");
}

// A device can name itself so that a terminal shows the rest of its line
// backwards ("kill 4711" as "1174 llik"); the listing and its JSON show the
// override and the isolates as the hex of their bytes instead.
TEST_F(FakeTree, ShowsBidirectionalControlsInDeviceStringsEscaped) {
  const fs::path usb = device("usb1/1-1");
  usb_strings(usb, "0403", "6001", "Fan\xe2\x81\xa7 Corp\xe2\x81\xa9",
              "Fan\xe2\x80\xae"
              "1174 llik",
              "A1\xef\xbb\xbf"
              "B2\xc2\xad");
  tty("ttyUSB0", device("usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio"));

  const auto lines = listing();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], "/dev/ttyUSB0\tttyUSB0\tftdi_sio\t0403:6001\t"
                      "Fan\\xe2\\x81\\xa7 Corp\\xe2\\x81\\xa9\t"
                      "Fan\\xe2\\x80\\xae1174 llik\t"
                      "A1\\xef\\xbb\\xbfB2\\xc2\\xad\t-\t-\t-\t-\t-");
  const std::string json = mirolet::list_json(list_ports(root_.string()));
  EXPECT_NE(json.find("\"product\": \"Fan\\\\xe2\\\\x80\\\\xae1174 llik\""),
            std::string::npos)
      << json;
  for (const char *raw : {"\xe2\x80\xae", "\xe2\x81\xa7", "\xe2\x81\xa9",
                          "\xef\xbb\xbf", "\xc2\xad"}) {
    EXPECT_EQ(json.find(raw), std::string::npos) << json;
  }
}

// USB strings reach 378 bytes in UTF-8; the listing keeps 255 at most and
// must not show the first half of a character.
TEST_F(FakeTree, CutsLongStringsBetweenCharacters) {
  const fs::path usb = device("usb1/1-1");
  usb_strings(usb, "0403", "6001", std::string(254, 'm') + "\xe2\x82\xac",
              std::string(255, 'p') + "\xc3\xa9",
              std::string(253, 's') + "\xe2\x82\xac" + "tail");
  tty("ttyUSB0", device("usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio"));
  const auto ports = list_ports(root_.string());
  ASSERT_EQ(ports.size(), 1U);
  EXPECT_EQ(ports[0].manufacturer, std::string(254, 'm'));
  EXPECT_EQ(ports[0].product, std::string(255, 'p'));
  // 256 bytes to the end of a character, more after it: cut to 255, the
  // character then is cut in two, and goes.
  EXPECT_EQ(ports[0].serial, std::string(253, 's'));
}

TEST_F(FakeTree, TrimsTrailingBlanksAndMarksEmptyStrings) {
  const fs::path usb = device("usb1/1-1");
  usb_strings(usb, "0403", "6001", "  FTDI   ", "", "A1");
  fs::remove(usb / "serial");
  tty("ttyUSB0", device("usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio"));
  EXPECT_EQ(listing(), (std::vector<std::string>{
                           "/dev/ttyUSB0\tttyUSB0\tftdi_sio\t0403:6001\t"
                           "  FTDI\t-\t-\t-\t-\t-\t-\t-"}));
}

// Whatever order the directory gives them in, the same link is shown. The
// smallest name is placed in the middle of the directory's own order, so
// that neither the first nor the last link read can pass for it.
TEST_F(FakeTree, ShowsTheSmallestOfSeveralByIdLinks) {
  tty("ttyACM0", device("usb1/1-2/1-2:1.0", "usb", "cdc_acm"));
  for (const char *name : {"usb-c-if00", "usb-b-if00", "usb-d-if00"}) {
    link("by-id", name, "ttyACM0");
  }
  const fs::path dir = root_ / "dev/serial/by-id";
  std::string smallest;
  for (int attempt = 0; smallest.empty(); ++attempt) {
    ASSERT_LT(attempt, 100) << "no name fell in the middle";
    const std::string name = "usb-a" + std::to_string(attempt) + "-if00";
    link("by-id", name, "ttyACM0");
    std::vector<std::string> order;
    for (const auto &entry : fs::directory_iterator{dir}) {
      order.push_back(entry.path().filename());
    }
    if (order.front() != name && order.back() != name) {
      smallest = name;
    } else {
      fs::remove(dir / name);
    }
  }
  const auto ports = list_ports(root_.string());
  ASSERT_EQ(ports.size(), 1U);
  EXPECT_EQ(ports[0].path, "/dev/serial/by-id/" + smallest);
}

// The driver behind one tty, by name, as the run and --check ask for it:
// the same answer as the listing's driver column, for every layout.
TEST_F(FakeTree, TellsATtysDriverByItsName) {
  tty("ttyUSB0", device("usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio"));
  tty("ttyACM0", device("usb1/1-2/1-2:1.0", "usb", "cdc_acm"));
  device("pnp0/00:01", "pnp", "serial");
  device("pnp0/00:01/00:01:0", "serial-base", "ctrl");
  tty("ttyS0", device("pnp0/00:01/00:01:0/00:01:0.0", "serial-base", "port"),
      "4");
  tty("ttyAMA0", device("platform/9000000.pl011", "amba", "uart-pl011"), "32");
  tty("ttyS1", device("platform/serial8250/unbound"), "4");
  tty("tty1", {});
  write(root_ / "sys/devices/elsewhere/ttyX/driver", "");

  const struct {
    const char *name;
    const char *driver;
  } cases[] = {
      {"ttyUSB0", "ftdi_sio"},
      {"ttyACM0", "cdc_acm"},
      {"ttyS0", "serial"},
      {"ttyAMA0", "uart-pl011"},
      {"ttyS1", ""},
      {"tty1", ""},
      {"ttyNOPE0", ""},
      {"", ""},
      {"../../devices/elsewhere/ttyX", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(tty_driver(root_.string(), c.name), c.driver) << c.name;
  }
  for (const Port &port : list_ports(root_.string())) {
    EXPECT_EQ(tty_driver(root_.string(), port.name), port.driver) << port.name;
  }
}

// How the line finds its driver: the kernel's name from the device number,
// then the driver by that name. Numbers that are no tty with a device give
// no driver.
TEST_F(FakeTree, FindsTheDriverByTheDeviceNumber) {
  tty("ttyS1", device("pnp0/00:02", "pnp", "serial"), "4");
  const fs::path misc = device("virtual/misc/fuse");
  fs::create_directories(root_ / "sys/dev/char");
  for (const auto &[number, dir] :
       {std::pair{"4:65", root_ / "sys/devices/pnp0/00:02/tty/ttyS1"},
        std::pair{"10:229", misc}}) {
    fs::create_directories(dir);
    fs::create_directory_symlink(fs::relative(dir, root_ / "sys/dev/char"),
                                 root_ / "sys/dev/char" / number);
  }
  LockPlaces places;
  places.sys_dev_char = (root_ / "sys/dev/char").string();
  const struct {
    dev_t number;
    const char *name;
    const char *driver;
  } cases[] = {
      {makedev(4, 65), "ttyS1", "serial"},
      {makedev(10, 229), "fuse", ""},
      {makedev(4, 66), "", ""},
  };
  for (const auto &c : cases) {
    const std::string name = kernel_name(c.number, places);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(tty_driver(root_.string(), name), c.driver) << name;
  }
}

// On this machine's own sysfs: a pseudo-terminal has no name there, and
// neither it nor /dev/null has a driver, whatever else the machine has.
TEST(RealTree, FindsNoDriverForAPseudoTerminalOrNull) {
  const OwnPty pty;
  EXPECT_EQ(kernel_name(pty.number(), LockPlaces{}), "");
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  EXPECT_EQ(kernel_name(null.st_rdev, LockPlaces{}), "null");
  EXPECT_EQ(tty_driver("/", "null"), "");
}

struct AccessCase {
  const char *name;
  // Permission bits (0 to 7) for the lister itself and for the node's
  // group, which the lister is not in.
  mode_t own;
  mode_t group;
  // The node's group is named in the tree's /etc/group.
  bool named;
  // GROUP stands for the group's name or number.
  std::string hint;
};
void PrintTo(const AccessCase &c, std::ostream *os) { *os << c.name; }

class Access : public FakeTree,
               public testing::WithParamInterface<AccessCase> {};

// The lister is an ordinary user: nobody when the suite runs as root, who
// then meets the node's "other" bits, or the suite's own user, who owns
// the node and meets its owner bits.
TEST_P(Access, HintsWhatTheListerLacks) {
  const AccessCase &c = GetParam();
  const bool root = ::geteuid() == 0;
  // A group the host knows by another name (root, nogroup): a name looked
  // up anywhere but in the tree's own /etc/group shows.
  const gid_t gid = root ? 0 : ::getegid();
  tty("ttyUSB0", device("usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio"));
  const fs::path node = root_ / "dev/ttyUSB0";
  if (root) {
    ASSERT_EQ(::chown(node.c_str(), 0, gid), 0);
  }
  ASSERT_EQ(::chmod(node.c_str(), c.group << 3 | (root ? c.own : c.own << 6)),
            0);
  write(root_ / "etc/group",
        (c.named ? "fans:x:" + std::to_string(gid) + ":someone\n"
                 : std::string{}) +
            "other:x:4343:");
  for (const auto &entry : fs::recursive_directory_iterator{root_}) {
    if (entry.is_directory() && !entry.is_symlink()) {
      ::chmod(entry.path().c_str(), 0755);
    }
  }
  ::chmod(root_.c_str(), 0755);

  const auto hint = text_as_nobody(
      [&] {
        const auto ports = list_ports(root_.string());
        return ports.size() == 1 ? ports[0].no_access : std::string{"?"};
      },
      root);
  ASSERT_TRUE(hint) << "the listing as an ordinary user did not report";

  std::string expected = c.hint;
  if (const auto at = expected.find("GROUP"); at != std::string::npos) {
    expected.replace(at, 5, c.named ? "fans" : std::to_string(gid));
  }
  EXPECT_EQ(*hint, expected);
}

constexpr const char *needs_rw =
    "no access: needs read and write access to the device node";
INSTANTIATE_TEST_SUITE_P(
    Modes, Access,
    testing::Values(AccessCase{"read_write", 6, 0, true, ""},
                    AccessCase{"read_only", 4, 0, true, needs_rw},
                    AccessCase{"write_only", 2, 0, true, needs_rw},
                    AccessCase{"group_read_write", 0, 6, true,
                               "no access: add yourself to group GROUP"},
                    AccessCase{"group_without_a_name", 0, 6, false,
                               "no access: add yourself to group GROUP"},
                    AccessCase{"group_read_only", 0, 4, true, needs_rw},
                    AccessCase{"group_write_only", 0, 2, true, needs_rw}),
    [](const auto &info) { return std::string{info.param.name}; });

// Every column in its place whatever the device has: a 16550 held by a
// getty on the console, a USB adapter held by minicom through its by-id
// name and locked by picocom, one with only a stale lock file and a FIFO
// that a stranger left under another of its names.
TEST_F(FakeTree, SaysWhoHoldsEachPortAndWhichIsTheConsole) {
  tty("ttyS0", device("platform/serial8250/0", "platform", "serial8250"), "4");
  const fs::path usb = device("usb1/1-1");
  usb_strings(usb, "0403", "6001", "FTDI", "FT232R USB UART", "A1B2C3");
  tty("ttyUSB0", device("usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio"));
  link("by-id", "usb-FTDI-if00-port0", "ttyUSB0");
  tty("ttyUSB1", device("usb1/1-2/1-2:1.0/ttyUSB1", "usb-serial", "ftdi_sio"));
  for (const char *node : {"ttyS0", "ttyUSB0", "ttyUSB1"}) {
    ::chmod((root_ / "dev" / node).c_str(), 0666);
  }

  write(root_ / "sys/class/tty/console/active", "tty0 ttyS0");
  // A process with the node open under /proc/PID/fd, and its name.
  const auto process = [this](int pid, const std::string &command,
                              const std::string &node) {
    const fs::path dir = root_ / "proc" / std::to_string(pid);
    write(dir / "comm", command);
    fs::create_directories(dir / "fd");
    fs::create_symlink("/dev/null", dir / "fd/0");
    if (!node.empty()) {
      fs::create_symlink(root_ / "dev" / node, dir / "fd/3");
    }
  };
  process(612, "agetty", "ttyS0");
  process(4711, "minicom", "ttyUSB0");
  process(4712, "picocom", "ttyUSB0");
  process(4800, "bash", "");
  // picocom's flock on ttyUSB0, a waiter's line, and a lock on another file.
  struct stat node {};
  ASSERT_EQ(::stat((root_ / "dev/ttyUSB0").c_str(), &node), 0);
  char locked[64];
  std::snprintf(locked, sizeof locked, "%02x:%02x:%llu", major(node.st_dev),
                minor(node.st_dev),
                static_cast<unsigned long long>(node.st_ino));
  write(root_ / "proc/locks",
        std::string{"1: FLOCK  ADVISORY  WRITE 4712 "} + locked +
            " 0 EOF\n1: -> FLOCK  ADVISORY  WRITE 4800 " + locked +
            " 0 EOF\n2: POSIX  ADVISORY  WRITE 4800 00:05:1 0 EOF");

  // minicom's lock file names the by-id link; its PID must be alive.
  const LiveProcess minicom;
  write(root_ / "proc" / std::to_string(minicom.pid()) / "comm", "minicom");
  std::array<char, 16> hdb{};
  std::snprintf(hdb.data(), hdb.size(), "%10d", minicom.pid());
  write(root_ / "run/lock/LCK..serial_by-id_usb-FTDI-if00-port0", hdb.data());
  // A stale one: its process has been reaped.
  const pid_t gone = ::fork();
  if (gone == 0) {
    ::_exit(0);
  }
  ::waitpid(gone, nullptr, 0);
  write(root_ / "run/lock/LCK..ttyUSB1", std::to_string(gone));
  fs::create_directories(root_ / "var/lock");
  ASSERT_EQ(::mkfifo((root_ / "var/lock/LCK..ttyUSB1").c_str(), 0666), 0);

  // The file's owner is the claimant, named as the host's /etc/passwd
  // names this suite's user (the listing's root for accounts is "/").
  const passwd *self = ::getpwuid(::geteuid());
  ASSERT_NE(self, nullptr);
  const std::string minicom_text =
      "lock file by " + std::string{self->pw_name} + ", naming PID " +
      std::to_string(minicom.pid()) + " (minicom)";
  EXPECT_EQ(listing(),
            (std::vector<std::string>{
                "/dev/ttyS0\tttyS0\tserial8250\t-\t-\t-\t-\t16550A\t-\t"
                "in use by agetty (612)\t-\tconsole",
                "/dev/serial/by-id/usb-FTDI-if00-port0\tttyUSB0\tftdi_sio\t"
                "0403:6001\tFTDI\tFT232R USB UART\tA1B2C3\t-\t-\t"
                "in use by minicom (4711), picocom (4712, lock)\t" +
                    minicom_text + "\t-",
                "/dev/ttyUSB1\tttyUSB1\tftdi_sio\t-\t-\t-\t-\t-\t-\t-\t"
                "stale lock file LCK..ttyUSB1; unclaimed LCK..ttyUSB1 (a FIFO, "
                "not a lock file)\t-",
            }));
}

// A listing walks /proc once for all its ports, not once a port: a
// stranger's many descriptors then cost it one bounded walk. Counted by
// the opens of a process's descriptor directory, which inotify reports
// (with the closes, as it folds identical events that follow each other).
TEST_F(FakeTree, WalksTheProcessesOnceForAllPorts) {
  for (const char *name : {"ttyS0", "ttyS1", "ttyS2"}) {
    tty(name,
        device(std::string{"platform/serial8250/"} + name, "platform",
               "serial8250"),
        "4");
  }
  const fs::path fds = root_ / "proc/4800/fd";
  fs::create_directories(fds);
  fs::create_symlink(root_ / "dev/ttyS1", fds / "3");
  write(root_ / "proc/4800/comm", "picocom");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, fds.c_str(), IN_OPEN | IN_CLOSE_NOWRITE),
            0);
  const auto ports = list_ports(root_.string());
  std::array<char, 4096> events{};
  int opens = 0;
  for (ssize_t got = 0;
       (got = ::read(watch, events.data(), events.size())) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto *event =
          reinterpret_cast<const inotify_event *>(events.data() + at);
      opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(opens, 1);
  ASSERT_EQ(ports.size(), 3U);
  EXPECT_TRUE(ports[0].holders.empty());
  ASSERT_EQ(ports[1].holders.size(), 1U);
  EXPECT_EQ(ports[1].holders[0].pid, 4800);
  EXPECT_TRUE(ports[2].holders.empty());
}

TEST_F(FakeTree, FindsTheConsoleInProcConsolesToo) {
  write(root_ / "proc/consoles", "ttyAMA0              -W- (EC p a)  204:64\n"
                                 "ttyS1                -W- (E  p  )    4:65");
  for (const char *name : {"ttyAMA0", "ttyS1", "ttyS0", "ttyS"}) {
    EXPECT_EQ(is_console(name, root_.string()),
              std::string{name} != "ttyS0" && std::string{name} != "ttyS")
        << name;
  }
}

// A child of the test's that holds path open, locked as picocom would or
// plain as screen would, until the test ends it.
class HoldingChild {
public:
  HoldingChild(const char *path, bool lock) {
    std::array<int, 2> ready{-1, -1};
    if (::pipe(ready.data()) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(path, O_RDWR | O_NOCTTY);
      const bool held = fd >= 0 && (!lock || ::flock(fd, LOCK_EX) == 0);
      (void)!::write(ready[1], held ? "y" : "n", 1);
      for (;;) {
        ::pause();
      }
    }
    char answer = 0;
    held_ = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~HoldingChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  HoldingChild(const HoldingChild &) = delete;
  HoldingChild &operator=(const HoldingChild &) = delete;
  pid_t pid() const { return pid_; }
  bool held() const { return held_; }

private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// The real /proc and a pseudo-terminal: holders are found by the device's
// number, the one with the flock marked.
TEST(Holders, AreFoundInTheRealProcByTheDeviceNumber) {
  const OwnPty pty;
  EXPECT_TRUE(holders_of(pty.path(), "/proc").empty());
  {
    const HoldingChild locking{pty.path().c_str(), true};
    const HoldingChild plain{pty.path().c_str(), false};
    ASSERT_TRUE(locking.held() && plain.held());
    const auto holders = holders_of(pty.path(), "/proc");
    ASSERT_EQ(holders.size(), 2U);
    const bool in_order = holders[0].pid == locking.pid();
    const Holder &with_lock = holders[in_order ? 0 : 1];
    const Holder &without = holders[in_order ? 1 : 0];
    EXPECT_EQ(with_lock.pid, locking.pid());
    EXPECT_EQ(without.pid, plain.pid());
    EXPECT_EQ(holder_text(with_lock), with_lock.command + " (" +
                                          std::to_string(locking.pid()) +
                                          ", lock)");
    EXPECT_EQ(holder_text(without),
              without.command + " (" + std::to_string(plain.pid()) + ")");
  }
  EXPECT_TRUE(holders_of(pty.path(), "/proc").empty());
}

// A port whose node is missing (udev has not made it, or a container's /dev
// lacks it) says so where the access hint goes, rather than "-".
TEST_F(FakeTree, AMissingNodeSaysSoInTheAccessColumn) {
  tty("ttyS4", device("platform/serial8250/1", "platform", "serial8250"), "4");
  fs::remove(root_ / "dev/ttyS4");
  const auto lines = listing();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], "/dev/ttyS4\tttyS4\tserial8250\t-\t-\t-\t-\t16550A\t"
                      "no access: no device node\t-\t-\t-");
}

// A holder is found by the device's number, whichever node it opened: a
// second node of the same device (another devtmpfs, a container's /dev)
// leads to the same line. The device is /dev/null, which many processes
// hold (the tests' standard input among them): the holder holds it through
// the second node alone, its own standard descriptors closed.
TEST(RealTree, FindsAHolderThroughAnotherNodeOfTheSameDevice) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: makes a device node";
  }
  const fs::path dir = scratch_dir("node");
  ASSERT_FALSE(dir.empty());
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  const std::string other = (dir / "null").string();
  ASSERT_EQ(::mknod(other.c_str(), S_IFCHR | 0666, null.st_rdev), 0);
  std::vector<Holder> holders;
  pid_t holder = -1;
  int opened = -1;
  {
    const LiveProcess child{
        [] { return ::close_range(0, 2, 0) == 0; },
        [&] { return ::open(other.c_str(), O_RDWR | O_NOCTTY); }};
    holder = child.pid();
    opened = child.ready() ? child.result() : -1;
    holders = holders_of("/dev/null", "/proc");
  }
  fs::remove_all(dir);
  ASSERT_GE(opened, 0) << "the holder could not open the second node";
  const auto found =
      std::find_if(holders.begin(), holders.end(),
                   [holder](const Holder &h) { return h.pid == holder; });
  ASSERT_NE(found, holders.end()) << "the holder of the second node was missed";
  EXPECT_FALSE(found->flock);
}

} // namespace
} // namespace serial
