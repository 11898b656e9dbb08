// Every name of a device from its number, on fake /sys/dev/char and udev
// database trees.
#include "host/device_names.hpp"

#include "pty.hpp"
#include "scratch.hpp"
#include "stuck_fuse.hpp"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace serial {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DeviceNames : public testing::Test {
protected:
  void SetUp() override {
    dir_ = scratch_dir("names");
    ASSERT_FALSE(dir_.empty());
    places_.sys_dev_char = (dir_ / "char").string();
    places_.udev_data = (dir_ / "data").string();
    places_.dev = (dir_ / "dev").string();
    fs::create_directories(dir_ / "char");
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "dev");
  }
  void TearDown() override {
    if (!dir_.empty()) {
      fs::remove_all(dir_);
    }
  }

  // The target need not exist: the link dangles, and the tests expect the kernel name from the
  // last component of its text, so ".../tty/ttyUSB0" gives /dev/ttyUSB0.
  void sysfs(const std::string &number, const std::string &target) const {
    fs::create_symlink(target, dir_ / "char" / number);
  }
  // Records are keyed by the same "major:minor" as sysfs, but with a leading "c", so 188:0 is read
  // from data/c188:0.
  void udev(const std::string &number, const std::string &record) const {
    std::ofstream{dir_ / "data" / ("c" + number)} << record;
  }

  fs::path dir_;
  LockPlaces places_;
};

// The kernel name comes first, then the S: lines in record order. Five S: lines give four names
// because the repeated fancontroller is listed once, and the L:, E: and G: lines add nothing.
TEST_F(DeviceNames, AreTheKernelNameAndEveryUdevSymlink) {
  sysfs("188:0", "../../devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/"
                 "ttyUSB0/tty/ttyUSB0");
  udev("188:0", "S:serial/by-id/usb-FTDI_FT232R-if00-port0\n"
                "S:serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0\n"
                "S:fancontroller\n"
                "L:0\n"
                "E:ID_VENDOR=FTDI\n"
                "S:serial0\n"
                "S:fancontroller\n"
                "G:systemd\n");
  EXPECT_EQ(device_names(makedev(188, 0), places_),
            (std::vector<std::string>{
                "/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0",
                "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0",
                "/dev/fancontroller", "/dev/serial0"}));
}

// A record that names a path outside /dev, or sysfs's '!' for a '/'.
TEST_F(DeviceNames, StayUnderDev) {
  sysfs("4:64", "../../devices/platform/soc/tty!serial!a");
  // Of these five links only ok/name survives: a ".." or "." component, a leading slash or an
  // empty name drops that entry without losing the ones after it.
  udev("4:64", "S:../etc/passwd\nS:/etc/shadow\nS:a/./b\nS:\nS:ok/name\n");
  EXPECT_EQ(device_names(makedev(4, 64), places_),
            (std::vector<std::string>{"/dev/tty/serial/a", "/dev/ok/name"}));
}

TEST_F(DeviceNames, AreNoneForANumberNeitherKnows) {
  EXPECT_TRUE(device_names(makedev(136, 3), places_).empty());
}

// Raspberry Pi OS's serial0 is a name of the device it leads to, by its
// number, whether udev's database has it or not, and only once; serial1,
// which leads elsewhere, is none of its names.
TEST_F(DeviceNames, AreAlsoThePisSerial0AndSerial1) {
  const OwnPty line;
  const std::string number = std::to_string(major(line.number())) + ":" +
                             std::to_string(minor(line.number()));
  sysfs(number, "../../devices/platform/soc/3f215040.serial/tty/ttyS0");
  fs::create_symlink(line.path(), dir_ / "dev/serial0");
  fs::create_symlink("/dev/null", dir_ / "dev/serial1");
  const std::vector<std::string> names{"/dev/ttyS0", "/dev/serial0"};
  EXPECT_EQ(device_names(line.number(), places_), names);
  udev(number, "S:serial0\n");
  EXPECT_EQ(device_names(line.number(), places_), names);
  const auto aliases = uart_aliases(places_);
  ASSERT_EQ(aliases.size(), 2U);
  EXPECT_EQ(aliases[0].path, "/dev/serial0");
  EXPECT_EQ(aliases[0].number, line.number());
  EXPECT_EQ(aliases[0].name, "ttyS0");
  EXPECT_EQ(aliases[1].path, "/dev/serial1");
  EXPECT_EQ(aliases[1].name, "");
}

// Any entry directly under /dev that leads to the device is one of its
// names, as minicom given /dev/fan locks LCK..fan; links into /proc are the
// reader's own descriptors, and links elsewhere or nowhere are no name.
TEST_F(DeviceNames, AreAlsoTheLinksAndNodesDirectlyUnderDev) {
  const OwnPty line;
  fs::create_symlink(line.path(), dir_ / "dev/fan");
  fs::create_symlink("fan", dir_ / "dev/fan-again"); // a link to the link
  fs::create_symlink("/dev/null", dir_ / "dev/other");
  fs::create_symlink("nowhere", dir_ / "dev/dangling");
  const int held = ::open(line.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(held, 0);
  fs::create_symlink("/proc/self/fd/" + std::to_string(held),
                     dir_ / "dev/stdin");
  fs::create_directories(dir_ / "dev/sub");
  fs::create_symlink(line.path(), dir_ / "dev/sub/deeper");
  // A tree without a mount table, as a fake root's: nothing in it keeps
  // the /proc link from leading to the device but that it leads to /proc.
  fs::create_directories(dir_ / "proc");
  places_.proc = (dir_ / "proc").string();
  std::vector<std::string> names = device_names(line.number(), places_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"/dev/fan", "/dev/fan-again"}));
  ::close(held);
}

// The walk follows links by hand, relative and absolute, takes ".." as the
// parent of where it stands, and gives up on loops, directories and what
// leads elsewhere.
TEST_F(DeviceNames, TheLookupFollowsEachStepByHand) {
  const OwnPty line;
  fs::create_directories(dir_ / "a/b");
  fs::create_symlink(line.path(), dir_ / "a/b/line");
  fs::create_symlink("b/line", dir_ / "a/relative");
  fs::create_symlink("../a/b", dir_ / "a/up");
  fs::create_symlink("loop", dir_ / "a/loop");
  fs::create_symlink("/dev/null", dir_ / "a/null");
  std::string chain = "b/line";
  for (int i = 0; i < 9; ++i) { // nine links before the device's: too many
    fs::create_symlink(chain, dir_ / "a" / ("chain" + std::to_string(i)));
    chain = "chain" + std::to_string(i);
  }
  const std::string a = (dir_ / "a").string();
  const Lookup lookup{places_};
  struct Case {
    std::string path;
    bool leads;
  };
  const std::vector<Case> cases{
      {line.path(), true},           {a + "/b/line", true},
      {a + "/relative", true},       {a + "/up/line", true},
      {a + "/up/../b/./line", true}, {a + "//b//line", true},
      {a + "/chain6", true}, // seven links and the device's own: eight
      {a + "/chain8", false},        {a + "/loop", false},
      {a + "/null", false},          {a + "/b", false},   // a directory
      {a + "/b/line/x", false},      {"a/b/line", false}, // not absolute
  };
  for (const Case &c : cases) {
    EXPECT_EQ(lookup.leads_to(c.path, line.number()), c.leads) << c.path;
  }
}

// A stranger's FUSE file system that stops answering, and a path into it
// that does lead to the device: the walk never asks it anything, and ends.
// It runs in a child that joins the file system's mount namespace, so that
// a walk stuck in the kernel fails this test by name.
TEST_F(DeviceNames, TheLookupNeverEntersAFileSystemThatCouldHang) {
  if (const std::string why = StuckFuse::unavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  StuckFuse fuse;
  if (fuse.mount_refused()) {
    GTEST_SKIP() << "no FUSE mount here: " << fuse.setup_error();
  }
  ASSERT_EQ(fuse.setup_error(), "");
  const std::string file = fuse.file();
  ASSERT_TRUE(fuse.stop_answering());
  ASSERT_TRUE(fuse.stat_is_stuck());
  struct stat device {};
  ASSERT_EQ(::stat("/dev/null", &device), 0);
  std::array<int, 2> result{-1, -1};
  ASSERT_EQ(::pipe(result.data()), 0);
  const pid_t walk = ::fork();
  if (walk == 0) {
    ::close(result[0]);
    const std::string ns =
        "/proc/" + std::to_string(fuse.stranger()) + "/ns/mnt";
    const int space = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (space < 0 || ::setns(space, CLONE_NEWNS) != 0) {
      const char refused = 's';
      (void)!::write(result[1], &refused, 1);
      ::_exit(0);
    }
    const Lookup lookup{places_};
    const char verdict = lookup.leads_to(file, device.st_rdev) ? 'y' : 'n';
    (void)!::write(result[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(result[1]);
  if (!ends_within(walk, 20s)) {
    ADD_FAILURE() << "the walk still runs after 20 s: it entered the "
                     "stranger's file system";
    fuse.give_up();
  }
  char verdict = 0;
  EXPECT_EQ(::read(result[0], &verdict, 1), 1);
  ::close(result[0]);
  int status = -1;
  ::waitpid(walk, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (verdict == 's') {
    GTEST_SKIP() << "the walk cannot join the file system's mount namespace "
                    "here (qemu-user passes no setns on); the native suite "
                    "shows it";
  }
  EXPECT_EQ(verdict, 'n');
  EXPECT_EQ(fuse.requests_from(walk), 0)
      << "the walk asked the stranger's file system";
}

// The database is the system's, but a FIFO there must not hang a run.
TEST_F(DeviceNames, ReadingTheDatabaseNeverBlocks) {
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The lookup
  // must still return, with the kernel name from sysfs.
  ASSERT_EQ(::mkfifo((dir_ / "data/c204:64").c_str(), 0600), 0);
  sysfs("204:64", "../../devices/platform/soc/ttyAMA0");
  EXPECT_EQ(device_names(makedev(204, 64), places_),
            std::vector<std::string>{"/dev/ttyAMA0"});
}

} // namespace
} // namespace serial
