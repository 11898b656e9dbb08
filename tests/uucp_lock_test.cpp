// UUCP lock files as the open of a line meets and makes them, on a real
// pseudo-terminal with a lock directory of the test's own.
#include "as_nobody.hpp"
#include "crowd.hpp"
#include "host/processes.hpp"
#include "live_process.hpp"
#include "pty.hpp"
#include "scratch.hpp"
#include "serial/line.hpp"
#include "serial/uucp_lock.hpp"

#include <algorithm>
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
#include <memory>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <tuple>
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

// The real IDs and the groups, from a status as the kernel writes it:
// su waiting for a password has taken on root in the other three IDs.
TEST(ProcessCredentials, AreTheRealIdsAndTheSupplementaryGroups) {
  const auto su = parse_status("Name:\tsu\nUmask:\t0022\nState:\tS "
                               "(sleeping)\nTgid:\t812\nPid:\t812\n"
                               "Uid:\t1001\t0\t0\t0\n"
                               "Gid:\t1002\t0\t0\t0\n"
                               "FDSize:\t64\nGroups:\t20 1002 70001 \n"
                               "NStgid:\t812\n");
  ASSERT_TRUE(su.has_value());
  EXPECT_EQ(su->uid, uid_t{1001});
  EXPECT_EQ(su->gid, gid_t{1002});
  EXPECT_EQ(su->groups, (std::vector<gid_t>{20, 1002, 70001}));

  const auto none = parse_status("Uid:\t0\t0\t0\t0\nGid:\t5\t5\t5\t5\n"
                                 "Groups:\t\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->uid, uid_t{0});
  EXPECT_EQ(none->gid, gid_t{5});
  EXPECT_TRUE(none->groups.empty());

  // Kernels that end the list with a blank, also an empty one.
  const auto blank = parse_status("Uid:\t7\t7\t7\t7\nGid:\t8\t8\t8\t8\n"
                                  "Groups:\t \n");
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->groups.empty());
  const auto newer = parse_status("Uid:\t7\t7\t7\t7\nGid:\t8\t8\t8\t8\n"
                                  "Groups:\t8 20\n");
  ASSERT_TRUE(newer.has_value());
  EXPECT_EQ(newer->groups, (std::vector<gid_t>{8, 20}));

  const std::string ids = "Uid:\t7\t7\t7\t7\nGid:\t8\t8\t8\t8\n";
  for (const std::string &broken :
       {ids, ids + "Groups:\t8  20\n", ids + "Groups:\t8,20\n",
        ids + "Groups:8\n", ids + "Groups:\t4294967295\n",
        ids + "Groups:\t8\nGroups:\t20\n",
        ids + "Groups:\t\nGid:\t0\t0\t0\t0\n",
        std::string{"Uid:\t7\t7\t7\t7\nGid:\t8\t8\t8\nGroups:\t\n"}}) {
    EXPECT_FALSE(parse_status(broken).has_value()) << broken;
  }
  EXPECT_FALSE(parse_status("").has_value());
  EXPECT_FALSE(parse_status("Uid:\t1000\t1000\t1000\t1000\n").has_value());
  EXPECT_FALSE(parse_status("Uid:\tx\nGid:\t1\n").has_value());
}

TEST(ProcessCredentials, OfThisProcessAreItsOwn) {
  const auto own = credentials("/proc", ::getpid());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->uid, ::getuid());
  EXPECT_EQ(own->gid, ::getgid());
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  ASSERT_EQ(::getgroups(static_cast<int>(groups.size()), groups.data()),
            static_cast<int>(groups.size()));
  std::sort(groups.begin(), groups.end());
  auto read_groups = own->groups;
  std::sort(read_groups.begin(), read_groups.end());
  EXPECT_EQ(read_groups, groups);
  EXPECT_FALSE(credentials("/nonexistent", ::getpid()).has_value());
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
      {binary(0), std::nullopt}, // four NUL bytes: no process, not kill(0)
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
    dir_ = scratch_dir("lock");
    ASSERT_FALSE(dir_.empty());
    places_.dirs = {(dir_ / "lock").string()};
    places_.links = (dir_ / "serial").string();
    fs::create_directory(dir_ / "lock");
    ASSERT_TRUE(pty_.slave.is_open());
    path_ = pty_.path;
    // Spelled out: /dev/pts/7 is LCK..pts_7 to every UUCP locker, and
    // LCK..7 to minicom given the bare name in /dev/pts.
    name_ = "LCK..pts_" + path_.substr(std::string_view{"/dev/pts/"}.size());
    bare_name_ = "LCK.." + path_.substr(std::string_view{"/dev/pts/"}.size());
    // No sysfs or udev record for the pty unless a test writes one.
    places_.sys_dev_char = (dir_ / "sys-dev-char").string();
    places_.udev_data = (dir_ / "udev-data").string();
    fs::create_directory(places_.sys_dev_char);
    fs::create_directory(places_.udev_data);
  }
  void TearDown() override {
    if (!dir_.empty()) {
      fs::remove_all(dir_);
    }
  }

  fs::path lock_file(const std::string &name) const {
    return dir_ / "lock" / name;
  }
  // Gives the pty the kernel name sysfs would ("pts/N"), as udev then makes
  // /dev/char/MAJ:MIN for it; the number, "MAJ:MIN".
  std::string kernel_name_in_sysfs() const {
    struct stat pty {};
    EXPECT_EQ(::stat(path_.c_str(), &pty), 0);
    const std::string number = std::to_string(major(pty.st_rdev)) + ":" +
                               std::to_string(minor(pty.st_rdev));
    fs::create_symlink("../../devices/virtual/tty/" + path_.substr(5),
                       fs::path{places_.sys_dev_char} / number);
    return number;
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
    EXPECT_EQ(::tcgetattr(pty_.slave.get(), &t), 0);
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
  // As devpts makes it: the test's user's, not open to all.
  Pty pty_{Pty::Node::as_made};
  std::string path_;
  std::string name_;
  std::string bare_name_;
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
    // A row that fails ends only itself: the rows after it still run.
    [&] {
      const auto line = Line::open(c.given, places_);
      ASSERT_FALSE(line.has_value());
      EXPECT_EQ(render(line.error()), "Serial port busy");
      EXPECT_TRUE(same(attributes(), before));
      EXPECT_TRUE(flock_free());
      EXPECT_EQ(read(lock_file(c.name)), c.contents);
      EXPECT_EQ(files(), std::vector<std::string>{c.name});
    }();
    fs::remove(lock_file(c.name));
  }
}

// minicom names its file after the path as typed. Under each of its
// spellings of the device a live holder's file makes the line busy, and
// --check and --list list it: the number's names, a name's last component,
// and any name that, read back as lockers make it, leads to the device,
// through a link the run never heard of included (in /dev/shm, where
// anyone may make one).
TEST_F(LockDir, AClaimUnderAnotherProgramsSpellingMakesItBusy) {
  const LiveProcess holder;
  const std::string number = kernel_name_in_sysfs();
  fs::create_directories(dir_ / "serial/by-id");
  fs::create_symlink(path_, dir_ / "serial/by-id/usb-X-if00");
  const std::string shm = "mirolet-fan-" + std::to_string(::getpid());
  fs::create_symlink(path_, "/dev/shm/" + shm);
  const std::string pts = path_.substr(std::string_view{"/dev/"}.size());
  const std::string n = pts.substr(4);
  const std::vector<std::string> spellings{
      "LCK..char_" + number,  // -D /dev/char/MAJ:MIN
      "LCK.." + number,       // -D MAJ:MIN in /dev/char
      "LCK..usb-X-if00",      // -D usb-X-if00 in /dev/serial/by-id
      bare_name_,             // -D N in /dev/pts
      "LCK.._pts_" + n,       // -D /dev//pts/N
      "LCK..._pts_" + n,      // -D /dev/./pts/N
      "LCK..pts_.._pts_" + n, // -D /dev/pts/../pts/N
      "LCK...._dev_pts_" + n, // -D /dev/../dev/pts/N
      "LCK..shm_" + shm,      // -D /dev/shm/LINK
  };
  const termios before = attributes();
  for (const std::string &name : spellings) {
    SCOPED_TRACE(name);
    put(lock_file(name), hdb(holder.pid()));
    [&] {
      expect_busy_and_untouched(before);
      EXPECT_EQ(files(), std::vector<std::string>{name});
      EXPECT_EQ(read(lock_file(name)), hdb(holder.pid()));
      const auto listed =
          lock_files(lock_file_names(path_, places_), path_, places_);
      ASSERT_EQ(listed.size(), 1U);
      EXPECT_EQ(listed[0].file, lock_file(name).string());
      EXPECT_EQ(listed[0].judgement.verdict, Verdict::counts);
      EXPECT_EQ(listed[0].pid, holder.pid());
    }();
    fs::remove(lock_file(name));
  }
  fs::remove("/dev/shm/" + shm);
}

// Names that, read back, lead to another device, to nothing, to a
// directory or round in a loop are no claim on this line, whoever's file it
// is: the run takes the line, and leaves them be.
TEST_F(LockDir, ANameThatLeadsElsewhereIsNoClaim) {
  const LiveProcess holder;
  const std::string tag = std::to_string(::getpid());
  fs::create_symlink("/dev/null", "/dev/shm/mirolet-other-" + tag);
  fs::create_symlink("mirolet-loop-" + tag, "/dev/shm/mirolet-loop-" + tag);
  const std::vector<std::string> names{"LCK..null",
                                       "LCK..pts",
                                       "LCK..shm_mirolet-other-" + tag,
                                       "LCK..shm_mirolet-loop-" + tag,
                                       "LCK..nothing-" + tag,
                                       "LCK.."};
  for (const std::string &name : names) {
    put(lock_file(name), hdb(holder.pid()));
  }
  [&] {
    auto line = Line::open(path_, places_);
    ASSERT_TRUE(line.has_value()) << render(line.error());
    for (const std::string &name : names) {
      EXPECT_EQ(read(lock_file(name)), hdb(holder.pid())) << name;
    }
    EXPECT_EQ(read(lock_file(name_)), hdb(::getpid()));
    ASSERT_TRUE(line->close().has_value());
  }();
  fs::remove("/dev/shm/mirolet-other-" + tag);
  fs::remove("/dev/shm/mirolet-loop-" + tag);
}

// The run holds the number's names too, where sysfs knows the device: the
// other way round, minicom given /dev/char/MAJ:MIN must find the line taken.
TEST_F(LockDir, HoldsTheNumbersNamesWhereSysfsKnowsTheDevice) {
  const std::string number = kernel_name_in_sysfs();
  auto line = Line::open(path_, places_);
  ASSERT_TRUE(line.has_value()) << render(line.error());
  std::vector<std::string> expected{name_, bare_name_, "LCK..char_" + number,
                                    "LCK.." + number};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files(), expected);
  for (const std::string &name : expected) {
    EXPECT_EQ(read(lock_file(name)), hdb(::getpid())) << name;
  }
  ASSERT_TRUE(line->close().has_value());
  EXPECT_TRUE(files().empty());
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
      // PID 0 in the binary form: a live process for kill(2), but none a
      // locker could be, so the line is free for ever after.
      {binary(0), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE('"' + c.contents + '"');
    put(lock_file(name_), c.contents);
    [&] {
      auto line = Line::open(path_, places_);
      ASSERT_TRUE(line.has_value()) << render(line.error());
      EXPECT_EQ(read(lock_file(name_)),
                c.replaced ? hdb(::getpid()) : c.contents);
      ASSERT_TRUE(line->close().has_value());
      EXPECT_EQ(fs::exists(lock_file(name_)), !c.replaced);
    }();
    fs::remove(lock_file(name_));
  }
}

// Under the node's name and its by-id and by-path links' names: minicom
// given a link looks only for the link's name.
TEST_F(LockDir, TheLineHoldsItsOwnFilesUntilClosed) {
  // As root, the line's group is one of its own, as dialout is: a pty's may
  // be root's (devpts without gid=5), whose 0 would hide a file made with
  // its owner and group swapped.
  if (::geteuid() == 0) {
    ASSERT_EQ(::fchown(pty_.slave.get(), 0, 4242), 0);
  }
  fs::create_directories(dir_ / "serial/by-id");
  fs::create_directories(dir_ / "serial/by-path");
  fs::create_symlink(path_, dir_ / "serial/by-id/usb-X-if00");
  fs::create_symlink(path_, dir_ / "serial/by-path/pci-0:1");
  fs::create_symlink("/dev/null", dir_ / "serial/by-id/usb-Other-if00");
  auto line = Line::open(path_, places_);
  ASSERT_TRUE(line.has_value()) << render(line.error());
  // And each name's last component, as minicom names its file when given
  // the bare name in that name's directory.
  const std::vector<std::string> names{name_,
                                       bare_name_,
                                       "LCK..serial_by-id_usb-X-if00",
                                       "LCK..usb-X-if00",
                                       "LCK..serial_by-path_pci-0:1",
                                       "LCK..pci-0:1"};
  auto sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(files(), sorted);
  for (const std::string &name : names) {
    EXPECT_EQ(read(lock_file(name)), hdb(::getpid())) << name;
  }
  // This process's own, with the device's group where it may give that (as
  // root, or a member of it), else its own: the file counts for every
  // other run, which judges it by its owner and group.
  struct stat device {};
  ASSERT_EQ(::stat(path_.c_str(), &device), 0);
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  ASSERT_EQ(::getgroups(static_cast<int>(groups.size()), groups.data()),
            static_cast<int>(groups.size()));
  const bool may_give =
      ::geteuid() == 0 || ::getegid() == device.st_gid ||
      std::find(groups.begin(), groups.end(), device.st_gid) != groups.end();
  for (const std::string &name : names) {
    struct stat status {};
    ASSERT_EQ(::stat(lock_file(name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644U)
        << name << ": others must read whose it is";
    EXPECT_EQ(status.st_uid, ::geteuid()) << name;
    EXPECT_EQ(status.st_gid, may_give ? device.st_gid : ::getegid()) << name;
    EXPECT_EQ(status.st_nlink, 1U) << name << ": its temporary name is left";
  }

  // Another process is refused while the file is there, before its open,
  // and leaves this process's files as they were: taken for a stranger's,
  // they would be replaced by its own and removed with them.
  const pid_t other = ::fork();
  if (other == 0) {
    const auto second = Line::open(path_, places_);
    ::_exit(!second && second.error().kind == Kind::port_busy ? 0 : 1);
  }
  int status_code = -1;
  ::waitpid(other, &status_code, 0);
  EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0);
  EXPECT_EQ(files(), sorted);
  for (const std::string &name : names) {
    EXPECT_EQ(read(lock_file(name)), hdb(::getpid())) << name;
  }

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

// Opens the line as an ordinary user would: nobody when the suite runs as
// root (who writes through any mode bits), the suite's own user otherwise.
// Gives the failure's text, or "" once the line opened.
std::string open_as_ordinary_user(const std::string &path,
                                  const LockPlaces &places) {
  const auto text = text_as_nobody(
      [&] {
        auto line = Line::open(path, places);
        const std::string failure = line ? "" : render(line.error());
        if (line) {
          (void)line->close(); // its claim would outlast _exit on the pty
        }
        return failure;
      },
      ::geteuid() == 0);
  EXPECT_TRUE(text) << "the open as an ordinary user did not report";
  return text.value_or("(no report)");
}

struct UnusableCase {
  const char *name;
  std::vector<std::string> dirs; // under the test's directory
};

TEST_F(LockDir, AnUnusableLockDirectoryIsNoFailure) {
  put(dir_ / "file", "");
  ASSERT_EQ(::fchmod(pty_.slave.get(), 0666), 0);
  // The root-only directory of some distributions, as anyone else sees it.
  fs::create_directory(dir_ / "closed");
  ::chmod((dir_ / "closed").c_str(), 0555);
  ::chmod(dir_.c_str(), 0755);
  const std::vector<UnusableCase> cases{
      {"missing", {"missing"}},
      {"a_file", {"file"}},
      {"none", {}},
      {"read_only", {"closed"}},
  };
  for (const UnusableCase &c : cases) {
    SCOPED_TRACE(c.name);
    places_.dirs.clear();
    for (const std::string &dir : c.dirs) {
      places_.dirs.push_back((dir_ / dir).string());
    }
    EXPECT_EQ(open_as_ordinary_user(path_, places_), "");
    EXPECT_TRUE(fs::is_empty(dir_ / "closed"));
  }
}

// The look before the open covers every name in every directory, not just
// the node's name where the run could make its own file: a by-id claim in a
// directory the run cannot write still makes the line busy.
TEST_F(LockDir, AClaimUnderAnyNameInADirectoryItCannotWriteMakesItBusy) {
  const LiveProcess holder;
  fs::create_directories(dir_ / "serial/by-id");
  fs::create_symlink(path_, dir_ / "serial/by-id/usb-X-if00");
  put(lock_file("LCK..serial_by-id_usb-X-if00"), hdb(holder.pid()));
  ASSERT_EQ(::fchmod(pty_.slave.get(), 0666), 0);
  ::chmod((dir_ / "lock").c_str(), 0555);
  ::chmod(dir_.c_str(), 0755);
  ::chmod((dir_ / "serial").c_str(), 0755);
  EXPECT_EQ(open_as_ordinary_user(path_, places_), "Serial port busy");
  ::chmod((dir_ / "lock").c_str(), 0755);
}

// Where /var/lock is a directory of its own, a claim there counts as much
// as one in /run/lock, and the run holds its files in both.
TEST_F(LockDir, EachOfTwoDistinctDirectoriesIsLookedInAndHeld) {
  fs::create_directory(dir_ / "var-lock");
  places_.dirs.push_back((dir_ / "var-lock").string());
  auto line = Line::open(path_, places_);
  ASSERT_TRUE(line.has_value()) << render(line.error());
  EXPECT_EQ(read(lock_file(name_)), hdb(::getpid()));
  EXPECT_EQ(read(dir_ / "var-lock" / name_), hdb(::getpid()));
  ASSERT_TRUE(line->close().has_value());
  EXPECT_TRUE(fs::is_empty(dir_ / "var-lock"));

  const LiveProcess minicom;
  put(dir_ / "var-lock" / name_, hdb(minicom.pid()));
  const termios before = attributes();
  expect_busy_and_untouched(before);
  EXPECT_TRUE(files().empty()) << "made a file though the line is busy";
}

TEST_F(LockDir, ADirectoryReachedTwiceIsUsedOnce) {
  fs::create_directory_symlink(dir_ / "lock", dir_ / "var-lock");
  places_.dirs.push_back((dir_ / "var-lock").string());
  auto line = Line::open(path_, places_);
  ASSERT_TRUE(line.has_value()) << render(line.error());
  EXPECT_EQ(files(), (std::vector<std::string>{bare_name_, name_}));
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
  auto expected = std::vector<std::string>{link_name, name_, bare_name_};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files(), expected);
  EXPECT_EQ(read(lock_file(link_name)), hdb(::getpid()));
  ASSERT_TRUE(line->close().has_value());
  EXPECT_TRUE(files().empty());
}

} // namespace
} // namespace serial

namespace serial {
namespace {

// Real files of real users against a node of the pty's own number that the
// test makes (root:4242, 0660): whether each writer's file is a claim. The
// claim is taken as a run takes it before opening the device (a pty opens
// through its own devpts node only).
class Writers : public LockDir {
public:
  static constexpr uid_t member = 4243;   // in group 4242 by /etc/group
  static constexpr uid_t stranger = 4244; // in no group that matters
  static constexpr uid_t primary = 4246;  // group 4242 its primary one
  static constexpr gid_t line_group = 4242;

protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP()
          << "needs root: makes a device node and files of other users";
    }
    LockDir::SetUp();
    ::chmod(dir_.c_str(), 0755);
    struct stat pty {};
    ASSERT_EQ(::stat(path_.c_str(), &pty), 0);
    node_ = (dir_ / "node").string();
    ASSERT_EQ(::mknod(node_.c_str(), S_IFCHR | 0660, pty.st_rdev), 0);
    ASSERT_EQ(::chown(node_.c_str(), 0, line_group), 0);
    // The node's kernel name, as sysfs would give it.
    name_ = "LCK..mirolet-test-" + std::to_string(::getpid());
    fs::create_symlink("../../devices/virtual/tty/" + name_.substr(5),
                       fs::path{places_.sys_dev_char} /
                           (std::to_string(major(pty.st_rdev)) + ":" +
                            std::to_string(minor(pty.st_rdev))));
    put(dir_ / "passwd", "member:x:4243:4243::/:/bin/sh\n"
                         "stranger:x:4244:4244::/:/bin/sh\n"
                         "primary:x:4246:4242::/:/bin/sh\n");
    put(dir_ / "group", "line:x:4242:member\nother:x:4243:\n");
    places_.passwd = (dir_ / "passwd").string();
    places_.group = (dir_ / "group").string();
    // The lock directory as on Debian: sticky and writable by all.
    ::chmod((dir_ / "lock").c_str(), 01777);
  }

  // A lock file of uid:gid, mode 0644, naming pid.
  void plant(uid_t uid, gid_t gid, pid_t pid, mode_t mode = 0644) const {
    put(lock_file(name_), hdb(pid));
    ASSERT_EQ(::chown(lock_file(name_).c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(lock_file(name_).c_str(), mode), 0);
  }

  // The claim taken in a child that runs as uid with the given groups:
  // busy, or taken (any other failure fails the test).
  bool busy_for(uid_t uid, std::vector<gid_t> groups) const {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(groups.size(), groups.data()) != 0 ||
          ::setgid(groups.front()) != 0 || ::setuid(uid) != 0) {
        ::_exit(2);
      }
      const auto lock = UucpLock::take(node_, places_);
      if (!lock) {
        std::fprintf(stderr, "%s\n", render(lock.error()).c_str());
      }
      ::_exit(lock ? 1 : lock.error().kind == Kind::port_busy ? 0 : 3);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // A process of uid that holds the node open, as a daemon that dropped
  // its privileges after opening the line.
  pid_t hold_as(uid_t uid) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
      if (fd < 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
        ::_exit(2);
      }
      (void)!::write(ready[1], "x", 1);
      for (;;) {
        ::pause();
      }
    }
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    return child;
  }

  std::string node_;
};

TEST_F(Writers, AFileCountsOnlyIfItsWriterCouldUseTheLine) {
  const LiveProcess named;
  struct Case {
    const char *name;
    uid_t uid;
    gid_t gid;
    bool counts;
  };
  const std::vector<Case> cases{
      {"root", 0, 0, true},
      {"the_node's_group_given_by_a_member", stranger, line_group, true},
      {"a_member_listed_in_etc_group", member, member, true},
      {"a_stranger", stranger, stranger, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.uid, c.gid, named.pid());
    auto lock = UucpLock::take(node_, places_);
    EXPECT_EQ(!lock.has_value(), c.counts);
    if (lock) {
      // Root may take the name: the file is this run's until released.
      EXPECT_EQ(read(lock_file(name_)), hdb(::getpid()));
      lock->release();
      EXPECT_FALSE(fs::exists(lock_file(name_)));
    } else {
      EXPECT_EQ(read(lock_file(name_)), hdb(named.pid()));
    }
    fs::remove(lock_file(name_));
  }
}

// A stranger's file names PID 1, or a live process of the stranger's own;
// an ordinary member's run cannot remove it from the sticky directory, so
// it goes on without a file under that name.
TEST_F(Writers, AStrangersFileBlocksNoMemberAndIsLeftWhereItCannotBeTaken) {
  const LiveProcess named;
  for (const pid_t pid : {pid_t{1}, named.pid()}) {
    SCOPED_TRACE(pid);
    plant(stranger, stranger, pid);
    EXPECT_FALSE(busy_for(member, {member, line_group}));
    EXPECT_EQ(read(lock_file(name_)), hdb(pid));
    // Mode 000 makes it no more of a claim.
    plant(stranger, stranger, pid, 0);
    EXPECT_FALSE(busy_for(member, {member, line_group}));
    fs::remove(lock_file(name_));
  }
}

TEST_F(Writers, AFileTheRunCannotReadCountsIfItsOwnerCouldUseTheLine) {
  plant(member, line_group, 1, 0600);
  EXPECT_TRUE(busy_for(stranger + 10, {line_group}));
  plant(stranger, stranger, 1, 0600);
  EXPECT_FALSE(busy_for(stranger + 10, {line_group}));
}

TEST_F(Writers, AHolderOfTheDeviceMayClaimItThoughInNoGroup) {
  const LiveProcess named;
  plant(stranger, stranger, named.pid());
  const pid_t holder = hold_as(stranger);
  const bool busy = !UucpLock::take(node_, places_).has_value();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(busy) << "the holder's own claim was ignored";
}

// The search for the stranger's holder is the stranger's to slow: with more
// descriptors in their processes than a walk looks at (65,536), the walk
// stops before the holder, and the file is no claim, rather than the run
// waiting on it for seconds.
class CrowdedWriters : public Writers {};

TEST_F(CrowdedWriters, AHolderPastTheWalksBoundIsNoHolder) {
  if (const std::string why = Crowd::unavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const Crowd crowd{stranger};
  ASSERT_TRUE(crowd.ready());
  const LiveProcess named;
  plant(stranger, stranger, named.pid());
  const pid_t holder = hold_as(stranger);
  const bool walked_last = crowd.walked_before(holder);
  const bool busy = !UucpLock::take(node_, places_).has_value();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  if (!walked_last) {
    GTEST_SKIP() << "the PIDs came round: the holder is not walked last";
  }
  EXPECT_FALSE(busy) << "a walk past its bound found the holder";
}

TEST_F(Writers, AnAclOnTheNodeGrantsItsUser) {
  const LiveProcess named;
  // version 2; owner rw, user 4244 rw, group rw, mask rw, other none
  const std::array<std::uint32_t, 11> acl{
      2,          0x00060001, 0xffffffff, 0x00060002, stranger,  0x00060004,
      0xffffffff, 0x00060010, 0xffffffff, 0x00000020, 0xffffffff};
  if (::setxattr(node_.c_str(), "system.posix_acl_access", acl.data(),
                 sizeof acl, 0) != 0) {
    GTEST_SKIP() << "no POSIX ACLs on " << dir_ << ": " << std::strerror(errno);
  }
  plant(stranger, stranger, named.pid());
  EXPECT_FALSE(UucpLock::take(node_, places_).has_value());
}

// A member known only to a directory service (LDAP, sssd, pam_group): no
// /etc/group line lists carol, and her minicom's file has her own group.
// Her live process shows the line's group among its groups.
TEST_F(Writers, AnUnlistedMembersOwnProcessShowsItsGroups) {
  constexpr uid_t carol = 4245; // in neither passwd nor group of the test
  const LiveProcess minicom{carol, carol, {carol, line_group}};
  ASSERT_TRUE(minicom.ready());
  plant(carol, carol, minicom.pid());
  EXPECT_TRUE(busy_for(member, {member, line_group})) << "a member's run";
  EXPECT_TRUE(busy_for(stranger, {stranger})) << "a stranger's run";
  EXPECT_FALSE(UucpLock::take(node_, places_).has_value()) << "root's run";
  EXPECT_EQ(read(lock_file(name_)), hdb(minicom.pid())) << "her claim changed";

  // Without the line's group her process shows her to be no member.
  const LiveProcess shell{carol, carol, {carol}};
  ASSERT_TRUE(shell.ready());
  plant(carol, carol, shell.pid());
  EXPECT_FALSE(busy_for(member, {member, line_group}));

  // A stranger's file naming her process: her groups are not his.
  plant(stranger, stranger, minicom.pid());
  EXPECT_FALSE(busy_for(member, {member, line_group}));
  fs::remove(lock_file(name_));
}

// A run ended by SIGKILL left root's file with the node's group; its PID
// has come round to another user's process, which cannot have written it.
TEST_F(Writers, AFileWhosePidCameRoundToAnotherUserIsNoClaim) {
  // The last: a stranger's su, whose effective and saved UIDs are root's.
  for (const auto &[other, effective] :
       {std::pair<uid_t, std::optional<uid_t>>{stranger, std::nullopt},
        {member, std::nullopt},
        {stranger, 0}}) {
    SCOPED_TRACE(other);
    const LiveProcess forked{other, other, {other}, effective};
    ASSERT_TRUE(forked.ready());
    plant(0, line_group, forked.pid());
    EXPECT_FALSE(busy_for(member, {member, line_group})) << "a member's run";
    const auto files = lock_files({name_}, node_, places_);
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(files[0].judgement.verdict, Verdict::ignored);
    EXPECT_EQ(std::string{files[0].judgement.why},
              "its PID now belongs to another user's process");
    auto lock = UucpLock::take(node_, places_);
    ASSERT_TRUE(lock.has_value()) << "root's run";
    EXPECT_EQ(read(lock_file(name_)), hdb(::getpid())) << "root took it over";
    lock->release();
    EXPECT_FALSE(fs::exists(lock_file(name_)));
  }
  // Root's own live process: a claim, as ever.
  const LiveProcess root_minicom{0, 0};
  ASSERT_TRUE(root_minicom.ready());
  plant(0, line_group, root_minicom.pid());
  EXPECT_TRUE(busy_for(member, {member, line_group}));
  EXPECT_FALSE(UucpLock::take(node_, places_).has_value());
  // And a member's file naming the member's own process.
  const LiveProcess members{member, member, {member, line_group}};
  ASSERT_TRUE(members.ready());
  plant(member, member, members.pid());
  EXPECT_TRUE(busy_for(stranger, {stranger}));
  fs::remove(lock_file(name_));
}

// Where /proc hides the named process (hidepid, here a proc with nothing
// in it), its user cannot be seen: a trusted writer's file counts as
// before; a file whose writer cannot be placed does not, and says that it
// may still be someone's live session.
TEST_F(Writers, AHiddenProcessLeavesTheFilesToSay) {
  const LiveProcess carols{4245, 4245, {line_group}};
  ASSERT_TRUE(carols.ready());
  const fs::path hidden = dir_ / "hidden-proc";
  fs::create_directory(hidden);
  LockPlaces places = places_;
  places.proc = hidden.string();
  plant(4245, 4245, carols.pid());
  auto files = lock_files({name_}, node_, places);
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(files[0].judgement.verdict, Verdict::ignored);
  EXPECT_TRUE(files[0].judgement.unsure);
  EXPECT_EQ(std::string{files[0].judgement.why},
            "its writer cannot be placed: the process it names is hidden");
  // Seen, the same file counts.
  files = lock_files({name_}, node_, places_);
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(files[0].judgement.verdict, Verdict::counts);
  EXPECT_FALSE(files[0].judgement.unsure);

  plant(member, member, carols.pid());
  files = lock_files({name_}, node_, places);
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(files[0].judgement.verdict, Verdict::counts);
  fs::remove(lock_file(name_));
}

// What names the process in a lock file of the table below.
enum class Names {
  owners_process,        // a live process of the file's owner, HDB form
  owners_process_binary, // the same in the four-byte binary form
  binary_zero,           // four NUL bytes: PID 0 in the binary form
};

// One file against one node: the node's mode and ACL (setfacl's text), the
// file's owner, group and mode, and what it names; what the listing says
// of it, and so whether root's run finds the line busy or takes the name.
struct WriterRow {
  const char *name;
  mode_t node_mode;
  const char *acl; // nullptr for none
  uid_t uid;
  gid_t gid;
  mode_t mode;
  Verdict verdict;
  std::string why = {};
  Names names = Names::owners_process;
  // The named process's groups (its owner's own GID apart).
  std::vector<gid_t> groups = {};
  nlink_t links = 1;    // the file's hard links, the others outside the dir
  uid_t node_owner = 0; // the node's owner
};
void PrintTo(const WriterRow &row, std::ostream *os) { *os << row.name; }

// Runs setfacl -m text path; whether it succeeded.
bool set_acl(const std::string &path, const std::string &text) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execlp("setfacl", "setfacl", "-m", text.c_str(), path.c_str(), nullptr);
    ::_exit(127);
  }
  int status = -1;
  return child > 0 && ::waitpid(child, &status, 0) == child &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class WriterTable : public Writers,
                    public testing::WithParamInterface<WriterRow> {};

// The facts the judgement rests on, as the files give them: who may open
// the node (its mode, its ACL's user and group entries, as the mask lets
// them), and whether the file's own mode lets others rewrite it.
TEST_P(WriterTable, JudgesTheFileByWhoMayUseTheNode) {
  const WriterRow &row = GetParam();
  ASSERT_EQ(::chown(node_.c_str(), row.node_owner, line_group), 0);
  ASSERT_EQ(::chmod(node_.c_str(), row.node_mode), 0);
  if (row.acl != nullptr && !set_acl(node_, row.acl)) {
    GTEST_SKIP() << "setfacl (Debian's acl) could not give " << node_
                 << " the ACL " << row.acl
                 << ": no setfacl, or no ACLs on this file system";
  }
  const gid_t own_gid = row.uid; // every user here has a group of its UID
  std::vector<gid_t> groups{own_gid};
  groups.insert(groups.end(), row.groups.begin(), row.groups.end());
  const LiveProcess named{row.uid, own_gid, groups};
  ASSERT_TRUE(named.ready());
  std::string contents;
  switch (row.names) {
  case Names::owners_process:
    contents = hdb(named.pid());
    break;
  case Names::owners_process_binary:
    contents = binary(named.pid());
    break;
  case Names::binary_zero:
    contents = binary(0);
    break;
  }
  put(lock_file(name_), contents);
  ASSERT_EQ(::chown(lock_file(name_).c_str(), row.uid, row.gid), 0);
  ASSERT_EQ(::chmod(lock_file(name_).c_str(), row.mode), 0);
  for (nlink_t link = 1; link < row.links; ++link) {
    const fs::path other = dir_ / ("link-" + std::to_string(link));
    ASSERT_EQ(::link(lock_file(name_).c_str(), other.c_str()), 0);
  }

  const auto found = lock_files({name_}, node_, places_);
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].judgement.verdict, row.verdict);
  EXPECT_EQ(std::string{found[0].judgement.why}, row.why);
  EXPECT_EQ(found[0].owner, row.uid);

  // Root's run: kept off a claim; else it may take the name, unless the
  // file may be a locker's still being written (it names nothing).
  auto lock = UucpLock::take(node_, places_);
  EXPECT_EQ(!lock.has_value(), row.verdict == Verdict::counts);
  const bool taken =
      lock && row.verdict != Verdict::counts && row.names != Names::binary_zero;
  EXPECT_EQ(read(lock_file(name_)), taken ? hdb(::getpid()) : contents);
  if (lock) {
    lock->release();
  }
  EXPECT_EQ(fs::exists(lock_file(name_)), !taken);
}

constexpr gid_t acl_group = 4250; // a group only the node's ACL names
const std::string not_usable = "written by a user who may not use the line";
const std::string rewritable = "writable by users who may not use the line";

INSTANTIATE_TEST_SUITE_P(
    Rows, WriterTable,
    testing::Values(
        // The node's mode: only read and write for others makes it anyone's.
        WriterRow{"node_rw_for_others", 0666, nullptr, Writers::stranger,
                  Writers::stranger, 0644, Verdict::counts},
        WriterRow{"node_only_readable_by_others", 0664, nullptr,
                  Writers::stranger, Writers::stranger, 0644, Verdict::ignored,
                  not_usable},
        WriterRow{"node_only_writable_by_others", 0662, nullptr,
                  Writers::stranger, Writers::stranger, 0644, Verdict::ignored,
                  not_usable},
        // An ACL group entry: the file's group, which only its members (or
        // root) give, or the groups of the owner's own process.
        WriterRow{"acl_group_as_the_files_group", 0660, "g:4250:rw-",
                  Writers::stranger, acl_group, 0644, Verdict::counts},
        WriterRow{"acl_group_of_the_owners_process",
                  0660,
                  "g:4250:rw-",
                  Writers::stranger,
                  Writers::stranger,
                  0644,
                  Verdict::counts,
                  "",
                  Names::owners_process,
                  {acl_group}},
        WriterRow{"acl_group_writable_file_of_that_group", 0660, "g:4250:rw-",
                  Writers::stranger, acl_group, 0664, Verdict::counts},
        WriterRow{"acl_group_read_only", 0660, "g:4250:r--", Writers::stranger,
                  acl_group, 0644, Verdict::ignored, not_usable},
        // The mask limits every named entry: cut to r--, neither the user
        // nor the group may use the line, and their files block nobody.
        WriterRow{"acl_group_cut_by_the_mask", 0660, "g:4250:rw-,m::r--",
                  Writers::stranger, acl_group, 0644, Verdict::ignored,
                  not_usable},
        WriterRow{"acl_group_process_cut_by_the_mask",
                  0660,
                  "g:4250:rw-,m::r--",
                  Writers::stranger,
                  Writers::stranger,
                  0644,
                  Verdict::ignored,
                  not_usable,
                  Names::owners_process,
                  {acl_group}},
        WriterRow{"acl_user", 0660, "u:4244:rw-", Writers::stranger,
                  Writers::stranger, 0644, Verdict::counts},
        WriterRow{"acl_user_cut_by_the_mask", 0660, "u:4244:rw-,m::r--",
                  Writers::stranger, Writers::stranger, 0644, Verdict::ignored,
                  not_usable},
        WriterRow{"acl_user_of_another_user", 0660, "u:4245:rw-",
                  Writers::stranger, Writers::stranger, 0644, Verdict::ignored,
                  not_usable},
        // Whom the files place: the node's owner (a user's own adapter),
        // and a user whose primary group in /etc/passwd is the node's.
        WriterRow{"the_nodes_owner",
                  0600,
                  nullptr,
                  Writers::stranger,
                  Writers::stranger,
                  0644,
                  Verdict::counts,
                  "",
                  Names::owners_process,
                  {},
                  1,
                  Writers::stranger},
        WriterRow{"primary_group_member", 0660, nullptr, Writers::primary,
                  Writers::primary, 0644, Verdict::counts},
        // Another name of the file, which anyone may have linked there
        // from elsewhere (root's own files, where hard links are not
        // protected): no one's claim, root's or a member's.
        WriterRow{"root_with_another_link",
                  0660,
                  nullptr,
                  0,
                  0,
                  0644,
                  Verdict::ignored,
                  "has other hard links",
                  Names::owners_process,
                  {},
                  2},
        WriterRow{"member_with_another_link",
                  0660,
                  nullptr,
                  Writers::member,
                  Writers::line_group,
                  0644,
                  Verdict::ignored,
                  "has other hard links",
                  Names::owners_process,
                  {},
                  2},
        // The file's mode: o+w lets anyone rewrite it, root's too; g+w
        // only matters for a group that may not use the line.
        WriterRow{"root_0644", 0660, nullptr, 0, 0, 0644, Verdict::counts},
        WriterRow{"root_0666", 0660, nullptr, 0, 0, 0666, Verdict::ignored,
                  rewritable},
        WriterRow{"root_group_writable_of_root", 0660, nullptr, 0, 0, 0664,
                  Verdict::counts},
        WriterRow{"root_group_writable_of_the_lines_group", 0660, nullptr, 0,
                  Writers::line_group, 0664, Verdict::counts},
        WriterRow{"member_group_writable_of_the_lines_group", 0660, nullptr,
                  Writers::member, Writers::line_group, 0664, Verdict::counts},
        WriterRow{"member_group_writable_of_another_group", 0660, nullptr,
                  Writers::member, Writers::member, 0664, Verdict::ignored,
                  rewritable},
        WriterRow{"member_writable_by_others", 0660, nullptr, Writers::member,
                  Writers::line_group, 0646, Verdict::ignored, rewritable},
        // The binary form: a live PID counts as in the HDB form; PID 0
        // names no process (kill(0, 0) would say the caller's group lives).
        WriterRow{"member_binary_live", 0660, nullptr, Writers::member,
                  Writers::line_group, 0644, Verdict::counts, "",
                  Names::owners_process_binary},
        WriterRow{"member_binary_zero", 0660, nullptr, Writers::member,
                  Writers::line_group, 0644, Verdict::ignored,
                  "names no process", Names::binary_zero}),
    [](const auto &info) { return std::string{info.param.name}; });

// Where the node cannot be examined (a path that names nothing), no one
// but root can be placed as a user of it.
TEST_F(Writers, WithoutTheNodeOnlyRootsFileCounts) {
  const std::string missing = (dir_ / "missing").string();
  for (const auto &[uid, gid, counts] :
       {std::tuple{uid_t{0}, gid_t{0}, true},
        std::tuple{member, line_group, false},
        std::tuple{stranger, stranger, false}}) {
    SCOPED_TRACE(uid);
    const LiveProcess owners{uid, uid, {uid, gid}};
    ASSERT_TRUE(owners.ready());
    plant(uid, gid, owners.pid());
    const auto found = lock_files({name_}, missing, places_);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].judgement.verdict,
              counts ? Verdict::counts : Verdict::ignored);
  }
  fs::remove(lock_file(name_));
}

// Each file's judgement as the listing shows it.
TEST_F(Writers, TheListingSaysWhyAFileIsNoClaim) {
  plant(stranger, stranger, 1);
  const auto files = lock_files({name_}, node_, places_);
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(files[0].judgement.verdict, Verdict::ignored);
  EXPECT_EQ(files[0].owner, stranger);
  EXPECT_EQ(files[0].pid, pid_t{1});
}

} // namespace
} // namespace serial
