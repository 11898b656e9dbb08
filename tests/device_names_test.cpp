// Every name of a device from its number, on fake /sys/dev/char and udev
// database trees.
#include "serial/device_names.hpp"

#include "own_pty.hpp"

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

class DeviceNames : public testing::Test {
protected:
  void SetUp() override {
    std::array<char, 32> pattern{"/tmp/mirolet-names-XXXXXX"};
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern.data();
    places_.sys_dev_char = (dir_ / "char").string();
    places_.udev_data = (dir_ / "data").string();
    places_.dev = (dir_ / "dev").string();
    fs::create_directories(dir_ / "char");
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "dev");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void sysfs(const std::string &number, const std::string &target) const {
    fs::create_symlink(target, dir_ / "char" / number);
  }
  void udev(const std::string &number, const std::string &record) const {
    std::ofstream{dir_ / "data" / ("c" + number)} << record;
  }

  fs::path dir_;
  LockPlaces places_;
};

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

// A walk that follows links by hand and never steps onto a file system
// that could keep it waiting: the mount table is read from the process's
// own mountinfo, here a fake one that calls a directory of the test's a
// stranger's FUSE mount, which the walk must not enter though the path
// really does lead to the device.
TEST_F(DeviceNames, TheLookupNeverEntersAFileSystemThatCouldHang) {
  const OwnPty line;
  fs::create_directories(dir_ / "proc/self");
  fs::create_directories(dir_ / "fuse");
  fs::create_directories(dir_ / "local");
  fs::create_symlink(line.path(), dir_ / "fuse/line");
  fs::create_symlink(line.path(), dir_ / "local/line");
  const std::string fuse = (dir_ / "fuse").string();
  const std::string local = (dir_ / "local").string();
  std::ofstream{dir_ / "proc/self/mountinfo"}
      << "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      << "2 1 0:5 / /dev rw - devtmpfs udev rw\n"
      << "3 1 0:40 / /dev/pts rw - devpts devpts rw\n"
      << "4 1 0:45 / " << fuse << " rw - fuse.sshfs s@h:/ rw\n"
      << "5 1 0:46 / " << local << " rw - tmpfs tmpfs rw\n";
  places_.proc = (dir_ / "proc").string();
  const Lookup lookup{places_};
  fs::create_symlink(dir_ / "fuse/line", dir_ / "dev/into-fuse");
  fs::create_symlink("loop", dir_ / "dev/loop");
  struct Case {
    std::string path;
    bool leads;
  };
  const std::vector<Case> cases{
      {line.path(), true},
      {(dir_ / "local/line").string(), true},
      {local + "/../local/./line", true},
      {local + "//line", true},
      {(dir_ / "dev/into-fuse").string(),
       false}, // the link is fine, not where it goes
      {(dir_ / "fuse/line").string(), false},
      {fuse + "/../fuse/line", false},
      {(dir_ / "dev/loop").string(), false},
      {"/dev/null", false},
      {"dev/null", false}, // not absolute
      {local, false},      // a directory
  };
  for (const Case &c : cases) {
    EXPECT_EQ(lookup.leads_to(c.path, line.number()), c.leads) << c.path;
  }
}

// The database is the system's, but a FIFO there must not hang a run.
TEST_F(DeviceNames, ReadingTheDatabaseNeverBlocks) {
  ASSERT_EQ(::mkfifo((dir_ / "data/c204:64").c_str(), 0600), 0);
  sysfs("204:64", "../../devices/platform/soc/ttyAMA0");
  EXPECT_EQ(device_names(makedev(204, 64), places_),
            std::vector<std::string>{"/dev/ttyAMA0"});
}

} // namespace
} // namespace serial
