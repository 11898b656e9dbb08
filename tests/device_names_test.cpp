// Every name of a device from its number, on fake /sys/dev/char and udev
// database trees.
#include "serial/device_names.hpp"

#include "own_pty.hpp"
#include "scratch.hpp"

#include <array>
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

// The database is the system's, but a FIFO there must not hang a run.
TEST_F(DeviceNames, ReadingTheDatabaseNeverBlocks) {
  ASSERT_EQ(::mkfifo((dir_ / "data/c204:64").c_str(), 0600), 0);
  sysfs("204:64", "../../devices/platform/soc/ttyAMA0");
  EXPECT_EQ(device_names(makedev(204, 64), places_),
            std::vector<std::string>{"/dev/ttyAMA0"});
}

} // namespace
} // namespace serial
