// UUCP lock files as the open of a line meets and makes them, on a real
// pseudo-terminal with a lock directory of the test's own.
#include "live_process.hpp"
#include "serial/line.hpp"
#include "serial/uucp_lock.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace serial {
namespace {

namespace fs = std::filesystem;

TEST(LockFileName, CutsDevAndTurnsSlashesIntoUnderscores) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/dev/ttyUSB0", "LCK..ttyUSB0"},
      {"/dev/pts/3", "LCK..pts_3"},
      {"/dev/serial/by-id/usb-X-if00", "LCK..serial_by-id_usb-X-if00"},
      {"/tmp/ttyUSB0", ""},
      {"ttyUSB0", ""},
      {"/dev/", ""},
  };
  for (const auto &[path, name] : cases) {
    EXPECT_EQ(lock_file_name(path), name) << path;
  }
}

std::string binary(std::int32_t pid) {
  std::string bytes(sizeof pid, '\0');
  std::memcpy(bytes.data(), &pid, sizeof pid);
  return bytes;
}

TEST(LockPid, ReadsTheFormsLockersWrite) {
  const std::vector<std::pair<std::string, std::optional<pid_t>>> cases{
      {"      4711\n", 4711},           // HDB
      {"4711\n", 4711},                 // without the padding
      {" \t4711 minicom root\n", 4711}, // with words after it
      {"4711", 4711},                   // no newline
      {binary(4711), 4711},             // the old binary form
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"minicom 4711\n", std::nullopt},
      {"4711x\n", std::nullopt},
      {"0\n", std::nullopt},
      {"-4711\n", std::nullopt},
      {"99999999999\n", std::nullopt},
      {binary(-1), std::nullopt},
      {binary(4711) + "\n", std::nullopt},
  };
  for (const auto &[contents, pid] : cases) {
    EXPECT_EQ(parse_lock_pid(contents), pid) << '"' << contents << '"';
  }
}

// The PID of a process that has ended and been reaped.
pid_t gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(0);
  }
  ::waitpid(pid, nullptr, 0);
  return pid;
}

std::string hdb(pid_t pid) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "%10d\n", static_cast<int>(pid));
  return text.data();
}

class LockDir : public testing::Test {
protected:
  void SetUp() override {
    std::array<char, 32> pattern{"/tmp/mirolet-lock-XXXXXX"};
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern.data();
    places_.dirs = {(dir_ / "lock").string()};
    places_.links = (dir_ / "serial").string();
    fs::create_directory(dir_ / "lock");
    int master = -1;
    int slave = -1;
    std::array<char, 64> name{};
    ASSERT_EQ(::openpty(&master, &slave, name.data(), nullptr, nullptr), 0);
    master_ = master;
    slave_ = slave;
    path_ = name.data();
    // Spelled out: /dev/pts/7 is LCK..pts_7 to every UUCP locker.
    name_ = "LCK..pts_" + path_.substr(std::string_view{"/dev/pts/"}.size());
    // No sysfs or udev record for the pty unless a test writes one.
    places_.sys_dev_char = (dir_ / "sys-dev-char").string();
    places_.udev_data = (dir_ / "udev-data").string();
    fs::create_directory(places_.sys_dev_char);
    fs::create_directory(places_.udev_data);
  }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
    fs::remove_all(dir_);
  }

  fs::path lock_file(const std::string &name) const {
    return dir_ / "lock" / name;
  }
  void put(const fs::path &file, const std::string &contents) const {
    std::ofstream{file, std::ios::binary} << contents;
  }
  static std::string read(const fs::path &file) {
    std::ifstream in{file, std::ios::binary};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator{dir_ / "lock"}) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  termios attributes() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return t;
  }
  static bool same(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag &&
           a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag;
  }
  // Held by nobody: a fresh descriptor gets its flock.
  bool flock_free() const {
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }
  // The device must not have been opened at all: a run's open would have
  // changed the attributes and taken the flock.
  void expect_busy_and_untouched(const termios &before) {
    const auto line = Line::open(path_, places_);
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(render(line.error()), "Serial port busy");
    EXPECT_TRUE(same(attributes(), before));
    EXPECT_TRUE(flock_free());
  }

  fs::path dir_;
  LockPlaces places_;
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::string name_;
};

// Each form of a live holder's file, under each name the device goes by.
TEST_F(LockDir, ALiveLockMakesTheLineBusyAndStaysAsItWas) {
  const LiveProcess holder;
  const fs::path alias = dir_ / "alias";
  fs::create_symlink(path_, alias);
  fs::create_directories(dir_ / "serial/by-id");
  fs::create_symlink(path_, dir_ / "serial/by-id/usb-X-if00");
  struct Case {
    std::string given; // the path the open is given
    std::string name;  // the lock file the holder made
    std::string contents;
  };
  const std::vector<Case> cases{
      {path_, name_, hdb(holder.pid())},
      {path_, name_, std::to_string(holder.pid()) + " minicom root\n"},
      {path_, name_, binary(holder.pid())},
      {alias.string(), name_, hdb(holder.pid())},
      {path_, "LCK..serial_by-id_usb-X-if00", hdb(holder.pid())},
  };
  const termios before = attributes();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.given + " " + c.name);
    put(lock_file(c.name), c.contents);
    const auto line = Line::open(c.given, places_);
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(render(line.error()), "Serial port busy");
    EXPECT_TRUE(same(attributes(), before));
    EXPECT_TRUE(flock_free());
    EXPECT_EQ(read(lock_file(c.name)), c.contents);
    EXPECT_EQ(files(), std::vector<std::string>{c.name});
    fs::remove(lock_file(c.name));
  }
}

// A stale file is replaced by this process's own while the line is held
// and gone afterwards; one that names no process may be a locker's that is
// still being written, and is left alone.
TEST_F(LockDir, AStaleFileIsReplacedAndOneNamingNothingIsLeftAlone) {
  struct Case {
    std::string contents;
    bool replaced;
  };
  const std::vector<Case> cases{
      {hdb(gone_pid()), true},
      {hdb(::getpid()), true}, // a leftover whose PID came round again
      {"garbage\n", false},
      {"", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE('"' + c.contents + '"');
    put(lock_file(name_), c.contents);
    auto line = Line::open(path_, places_);
    ASSERT_TRUE(line.has_value()) << render(line.error());
    EXPECT_EQ(read(lock_file(name_)),
              c.replaced ? hdb(::getpid()) : c.contents);
    ASSERT_TRUE(line->close().has_value());
    EXPECT_EQ(fs::exists(lock_file(name_)), !c.replaced);
    fs::remove(lock_file(name_));
  }
}

// Under the node's name and its by-id and by-path links' names: minicom
// given a link looks only for the link's name.
TEST_F(LockDir, TheLineHoldsItsOwnFilesUntilClosed) {
  fs::create_directories(dir_ / "serial/by-id");
  fs::create_directories(dir_ / "serial/by-path");
  fs::create_symlink(path_, dir_ / "serial/by-id/usb-X-if00");
  fs::create_symlink(path_, dir_ / "serial/by-path/pci-0:1");
  fs::create_symlink("/dev/null", dir_ / "serial/by-id/usb-Other-if00");
  auto line = Line::open(path_, places_);
  ASSERT_TRUE(line.has_value()) << render(line.error());
  const std::vector<std::string> names{name_, "LCK..serial_by-id_usb-X-if00",
                                       "LCK..serial_by-path_pci-0:1"};
  auto sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(files(), sorted);
  for (const std::string &name : names) {
    EXPECT_EQ(read(lock_file(name)), hdb(::getpid())) << name;
  }
  struct stat status {};
  ASSERT_EQ(::stat(lock_file(name_).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644U) << "others must read whose it is";

  // Another process is refused while the file is there, before its open.
  const pid_t other = ::fork();
  if (other == 0) {
    const auto second = Line::open(path_, places_);
    ::_exit(!second && second.error().kind == Kind::port_busy ? 0 : 1);
  }
  int status_code = -1;
  ::waitpid(other, &status_code, 0);
  EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0);

  ASSERT_TRUE(line->close().has_value());
  EXPECT_TRUE(files().empty());
}

TEST_F(LockDir, AFailedOpenTakesItsFilesAway) {
  // Refused after the lock files were made: the flock is someone else's.
  const int holder = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const auto busy = Line::open(path_, places_);
  ::close(holder);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(files().empty());

  // Refused later still: no terminal.
  const auto not_tty = Line::open("/dev/null", places_);
  ASSERT_FALSE(not_tty.has_value());
  EXPECT_EQ(render(not_tty.error()),
            "Invalid serial port: error getting term settings: "
            "inappropriate ioctl for device");
  EXPECT_TRUE(files().empty());
}

TEST_F(LockDir, NeverRemovesAFileThatNoLongerNamesItsProcess) {
  const LiveProcess other;
  auto line = Line::open(path_, places_);
  ASSERT_TRUE(line.has_value());
  // Someone took the name over while the line was held.
  put(lock_file(name_), hdb(other.pid()));
  ASSERT_TRUE(line->close().has_value());
  EXPECT_EQ(read(lock_file(name_)), hdb(other.pid()));
}

TEST_F(LockDir, AnUnusableLockDirectoryIsNoFailure) {
  put(dir_ / "file", "");
  const std::vector<std::vector<std::string>> cases{
      {(dir_ / "missing").string()},
      {(dir_ / "file").string()},
      {},
  };
  for (const auto &dirs : cases) {
    places_.dirs = dirs;
    auto line = Line::open(path_, places_);
    ASSERT_TRUE(line.has_value()) << render(line.error());
    EXPECT_TRUE(line->close().has_value());
  }
  if (::geteuid() != 0) {
    // Root writes through any mode bits; as anyone else this is the
    // root-only directory of some distributions.
    const fs::path closed = dir_ / "closed";
    fs::create_directory(closed);
    ::chmod(closed.c_str(), 0755 & ~0222);
    places_.dirs = {closed.string()};
    auto line = Line::open(path_, places_);
    ASSERT_TRUE(line.has_value()) << render(line.error());
    EXPECT_TRUE(fs::is_empty(closed));
  }
}

TEST_F(LockDir, ADirectoryReachedTwiceIsUsedOnce) {
  fs::create_directory_symlink(dir_ / "lock", dir_ / "var-lock");
  places_.dirs.push_back((dir_ / "var-lock").string());
  auto line = Line::open(path_, places_);
  ASSERT_TRUE(line.has_value()) << render(line.error());
  EXPECT_EQ(files(), std::vector<std::string>{name_});
}

// The name as given counts as well as the node's, when it is under /dev.
TEST_F(LockDir, HoldsAFileForTheNameAsGivenToo) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: makes a link under /dev";
  }
  const std::string link = "/dev/mirolet-test-" + std::to_string(::getpid());
  fs::create_symlink(path_, link);
  auto line = Line::open(link, places_);
  fs::remove(link);
  ASSERT_TRUE(line.has_value()) << render(line.error());
  const std::string link_name = "LCK.." + link.substr(5);
  auto expected = std::vector<std::string>{link_name, name_};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files(), expected);
  EXPECT_EQ(read(lock_file(link_name)), hdb(::getpid()));
  ASSERT_TRUE(line->close().has_value());
  EXPECT_TRUE(files().empty());
}

} // namespace
} // namespace serial
