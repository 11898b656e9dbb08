// Who holds a device: what the fdinfo and mountinfo texts are read as, and
// the real /proc, where only a descriptor opened for reading or writing
// holds the line and a stranger's file system that stops answering never
// keeps the search waiting.
#include "crowd.hpp"
#include "host/holders.hpp"
#include "live_process.hpp"
#include "pty.hpp"
#include "scratch.hpp"
#include "stuck_fuse.hpp"
#include "util/paths.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace serial {
namespace {

using namespace std::chrono_literals;

struct FdinfoCase {
  const char *name;
  std::string text;
  // The three numbers read, or none.
  std::optional<Descriptor> read;
  // For a text that is read: whether its flags hold the line.
  bool reads_or_writes = false;
};
void PrintTo(const FdinfoCase &c, std::ostream *os) { *os << c.name; }

// Written as the kernel writes them: "pos", "flags" in octal after a 0,
// "mnt_id", "ino", then whatever the file's kind adds.
std::string fdinfo(const std::string &flags, const std::string &mount = "28",
                   const std::string &inode = "3",
                   const std::string &more = "") {
  return "pos:\t0\nflags:\t" + flags + "\nmnt_id:\t" + mount + "\nino:\t" +
         inode + "\n" + more;
}

class FdinfoText : public testing::TestWithParam<FdinfoCase> {};

TEST_P(FdinfoText, IsReadStrictly) {
  const auto read = parse_fdinfo(GetParam().text);
  ASSERT_EQ(read.has_value(), GetParam().read.has_value()) << GetParam().text;
  if (read) {
    EXPECT_EQ(read->flags, GetParam().read->flags);
    EXPECT_EQ(read->mount, GetParam().read->mount);
    EXPECT_EQ(read->inode, GetParam().read->inode);
    EXPECT_EQ(reads_or_writes(read->flags), GetParam().reads_or_writes)
        << std::oct << read->flags;
  }
}

// The numbers are spelled out, not taken from <fcntl.h>: O_RDONLY 0,
// O_WRONLY 01, O_RDWR 02, O_NONBLOCK 04000, O_LARGEFILE 0100000 (as the
// kernel shows it on x86 and ARM), O_CLOEXEC 02000000, O_PATH 010000000.
INSTANTIATE_TEST_SUITE_P(
    Holders, FdinfoText,
    testing::Values(
        FdinfoCase{"read_write", fdinfo("02"), Descriptor{02, 28, 3}, true},
        FdinfoCase{"read_only_large_file", fdinfo("0100000"),
                   Descriptor{0100000, 28, 3}, true},
        FdinfoCase{"write_only_close_on_exec", fdinfo("02000001"),
                   Descriptor{02000001, 28, 3}, true},
        FdinfoCase{"read_write_nonblocking_close_on_exec_large",
                   fdinfo("02104002", "4096", "18446744073709551615"),
                   Descriptor{02104002, 4096, 18446744073709551615ULL}, true},
        FdinfoCase{"path_only", fdinfo("010000000"),
                   Descriptor{010000000, 28, 3}, false},
        FdinfoCase{"path_only_close_on_exec_large",
                   fdinfo("012100000", "0", "1"), Descriptor{012100000, 0, 1},
                   false},
        // The access mode 3 that a few drivers open for ioctls alone.
        FdinfoCase{"access_mode_3", fdinfo("03"), Descriptor{03, 28, 3}, false},
        FdinfoCase{"highest_flags", fdinfo("037777777777"),
                   Descriptor{037777777777U, 28, 3}, false},
        FdinfoCase{"lines_of_its_kind_after",
                   fdinfo("02", "28", "3",
                          "lock:\t1: FLOCK  ADVISORY  WRITE 7 00:1c:3 0 EOF\n"
                          "eventfd-count:\t0\n"),
                   Descriptor{02, 28, 3}, true},
        FdinfoCase{"flags_without_the_leading_0", fdinfo("2"), std::nullopt},
        FdinfoCase{"flags_not_octal", fdinfo("08"), std::nullopt},
        FdinfoCase{"flags_in_hex", fdinfo("0x2"), std::nullopt},
        FdinfoCase{"flags_negative", fdinfo("-02"), std::nullopt},
        FdinfoCase{"flags_empty", fdinfo(""), std::nullopt},
        FdinfoCase{"flags_with_a_blank_after", fdinfo("02 "), std::nullopt},
        FdinfoCase{"flags_with_a_blank_before", fdinfo(" 02"), std::nullopt},
        FdinfoCase{"flags_after_a_blank_not_a_tab",
                   "pos:\t0\nflags: 02\nmnt_id:\t28\nino:\t3\n", std::nullopt},
        FdinfoCase{"flags_over_32_bits", fdinfo("040000000000"), std::nullopt},
        FdinfoCase{"flags_far_over", fdinfo("0777777777777777777777777777777"),
                   std::nullopt},
        FdinfoCase{"mount_over_int", fdinfo("02", "2147483648"), std::nullopt},
        FdinfoCase{"mount_negative", fdinfo("02", "-1"), std::nullopt},
        FdinfoCase{"mount_with_a_sign", fdinfo("02", "+5"), std::nullopt},
        FdinfoCase{"inode_over_64_bits",
                   fdinfo("02", "28", "18446744073709551616"), std::nullopt},
        FdinfoCase{"inode_not_a_number", fdinfo("02", "28", "3a"),
                   std::nullopt},
        FdinfoCase{"no_flags_line", "pos:\t0\nmnt_id:\t28\nino:\t3\n",
                   std::nullopt},
        FdinfoCase{"no_mount_line", "pos:\t0\nflags:\t02\nino:\t3\n",
                   std::nullopt},
        FdinfoCase{"no_inode_line", "pos:\t0\nflags:\t02\nmnt_id:\t28\n",
                   std::nullopt},
        FdinfoCase{"cut_before_its_last_newline",
                   "pos:\t0\nflags:\t02\nmnt_id:\t28\nino:\t3", std::nullopt},
        FdinfoCase{"empty", "", std::nullopt},
        FdinfoCase{"flags_twice", fdinfo("02", "28", "3", "flags:\t02\n"),
                   std::nullopt},
        FdinfoCase{"path_only_then_read_write_flags",
                   fdinfo("010000000", "28", "3", "flags:\t02\n"),
                   std::nullopt},
        FdinfoCase{"garbage_flags_then_good_ones",
                   "pos:\t0\nflags:\tzz\nflags:\t02\nmnt_id:\t28\nino:\t3\n",
                   std::nullopt}),
    [](const auto &info) { return std::string{info.param.name}; });

// Lines as the kernel writes them (Linux 6.1 on Debian, systemd's private
// /dev, an sshfs mount, escaped blanks in a mount point), and lines that
// are not whole or not of that form.
TEST(MountinfoText, GivesEachWholeLinesIdDeviceTypeAndPoint) {
  const std::string text =
      "26 32 0:24 / /proc rw,relatime shared:12 - proc proc rw\n"
      "28 32 0:5 / /dev rw,nosuid shared:2 master:1 - devtmpfs udev "
      "rw,size=12330356k\n"
      "731 730 0:5 /ttyUSB0 /run/systemd/unit-root/dev/ttyUSB0 rw,nosuid - "
      "devtmpfs udev rw\n"
      "40 32 0:45 / /home/s/my\\040files rw,nosuid,nodev,relatime - "
      "fuse.sshfs s@host:/ rw,user_id=1000,group_id=1000,allow_other\n"
      "41 32 259:3 / /boot rw - ext4 /dev/nvme0n1p3 rw\n"
      "42 32 0:53 / /mnt/a\\134b\\011c\\012\\0401\\9 rw - tmpfs t rw\n"
      // Not of the form: no "-", a type with nothing after it, numbers
      // that are none, a double blank, too few fields before the "-".
      "50 32 0:46 / /x rw shared:1 tmpfs tmpfs rw\n"
      "51 32 0:47 / /y rw - tmpfs\n"
      "52 32 0:x / /z rw - tmpfs tmpfs rw\n"
      "53 32 4294967296:0 / /z rw - tmpfs tmpfs rw\n"
      "5x 32 0:48 / /z rw - tmpfs tmpfs rw\n"
      "55 32 0:49 /  /z rw - tmpfs tmpfs rw\n"
      "56 32 0:50 / - tmpfs tmpfs rw\n"
      "57 32 0:51 - tmpfs tmpfs rw\n"
      // Cut short: the last line has no newline.
      "60 32 0:52 / /cut rw - fuse.sshfs s@host:/ rw";
  const auto mounts = parse_mountinfo(text);
  struct Expected {
    int id;
    unsigned major_number;
    unsigned minor_number;
    const char *type;
    const char *point;
  };
  const std::vector<Expected> expected{
      {26, 0, 24, "proc", "/proc"},
      {28, 0, 5, "devtmpfs", "/dev"},
      {731, 0, 5, "devtmpfs", "/run/systemd/unit-root/dev/ttyUSB0"},
      {40, 0, 45, "fuse.sshfs", "/home/s/my files"},
      {41, 259, 3, "ext4", "/boot"},
      // A backslash, tab, newline and blank as the kernel escapes them; a
      // backslash before what is not three octal digits is itself.
      {42, 0, 53, "tmpfs", "/mnt/a\\b\tc\n 1\\9"}};
  ASSERT_EQ(mounts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(mounts[i].id, expected[i].id);
    EXPECT_EQ(major(mounts[i].device), expected[i].major_number);
    EXPECT_EQ(minor(mounts[i].device), expected[i].minor_number);
    EXPECT_EQ(mounts[i].type, expected[i].type);
    EXPECT_EQ(mounts[i].point, expected[i].point);
  }
}

TEST(FileSystems, OnlyTheKernelsOwnAndLocalDisksMayBeLookedInto) {
  for (const char *type : {"devtmpfs", "devpts", "tmpfs", "ramfs", "ext4"}) {
    EXPECT_TRUE(kernel_local_file_system(type)) << type;
  }
  for (const char *type : {"fuse", "fuse.sshfs", "fuseblk", "overlay", "nfs",
                           "nfs4", "cifs", "9p", "tmpfs2", "", "devtmpfs "}) {
    EXPECT_FALSE(kernel_local_file_system(type)) << type;
  }
}

bool among(const std::vector<Holder> &holders, pid_t pid) {
  return std::any_of(holders.begin(), holders.end(),
                     [pid](const Holder &h) { return h.pid == pid; });
}

// As root the holder is nobody, whom root's search must judge; otherwise a
// process of the suite's own user, which it may examine as well.
bool as_root() { return ::geteuid() == 0; }

struct OpenCase {
  const char *name;
  int flags;
  bool holds;
};
void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class OpenedAs : public testing::TestWithParam<OpenCase> {};

// O_PATH needs no permission on the node: even a node nobody may read or
// write (0600, root's) can be held so. Only a descriptor that reads or
// writes it holds the line; the node is opened to all for those while
// the stranger opens it, as it would be for one who may use it.
TEST_P(OpenedAs, HoldsTheLineOnlyIfItReadsOrWrites) {
  OwnPty pty;
  ASSERT_FALSE(pty.path().empty());
  ASSERT_EQ(::chmod(pty.path().c_str(), GetParam().holds ? 0666 : 0600), 0);
  const LiveProcess stranger{
      [] { return !as_root() || LiveProcess::become(65534, 65534); },
      [&] { return ::open(pty.path().c_str(), GetParam().flags | O_NOCTTY); }};
  ASSERT_EQ(::chmod(pty.path().c_str(), 0600), 0);
  ASSERT_TRUE(stranger.ready() && stranger.result() >= 0);
  EXPECT_EQ(among(holders_of(pty.path(), "/proc"), stranger.pid()),
            GetParam().holds);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, OpenedAs,
    testing::Values(
        OpenCase{"path_only", O_PATH, false},
        OpenCase{"path_only_close_on_exec", O_PATH | O_CLOEXEC, false},
        OpenCase{"read_write", O_RDWR, true},
        OpenCase{"read_write_close_on_exec", O_RDWR | O_CLOEXEC, true},
        OpenCase{"read_only", O_RDONLY, true},
        OpenCase{"write_only", O_WRONLY, true}),
    [](const auto &info) { return std::string{info.param.name}; });

// A process that opens the line after a crowd of more descriptors than the
// walk looks at: the walk ends without reaching it, says it did not
// finish, and makes it no holder.
TEST(CrowdedHolders, AWalkPastItsBoundMakesNoHolderAndSaysSo) {
  OwnPty pty;
  ASSERT_FALSE(pty.path().empty());
  // Descriptors 4 to others + 3, each of /dev/null.
  const auto keeping = [](int others) {
    return [others] {
      const int null = ::open("/dev/null", O_RDONLY);
      for (int fd = 4; fd < others + 4; ++fd) {
        if (fd != null && ::dup2(null, fd) != fd) {
          return false;
        }
      }
      return null >= 0;
    };
  };
  const auto opening = [&keeping](int others, const std::string &path) {
    return LiveProcess{keeping(others), [path] {
                         return ::open(path.c_str(), O_RDWR | O_NOCTTY);
                       }};
  };
  {
    const LiveProcess few = opening(100, pty.path());
    ASSERT_TRUE(few.ready() && few.result() >= 0);
    const Walk walk = walk_holders({pty.path()}, "/proc",
                                   {.owner = std::nullopt, .pid = few.pid()});
    EXPECT_TRUE(walk.finished);
    EXPECT_TRUE(among(walk.holders.front(), few.pid()));
  }
  if (const std::string why = Crowd::unavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const Crowd crowd;
  ASSERT_TRUE(crowd.ready());
  const LiveProcess last = opening(100, pty.path());
  ASSERT_TRUE(last.ready() && last.result() >= 0);
  if (!crowd.walked_before(last.pid())) {
    GTEST_SKIP() << "the PIDs came round: the holder is not walked last";
  }
  const uid_t self = ::geteuid();
  for (const Scope &scope :
       {Scope{}, Scope{.owner = self, .pid = std::nullopt}}) {
    const Walk walk = walk_holders({pty.path()}, "/proc", scope);
    EXPECT_FALSE(walk.finished);
    EXPECT_FALSE(among(walk.holders.front(), last.pid()));
  }
  // Its own descriptors alone are few enough.
  const Walk alone = walk_holders({pty.path()}, "/proc",
                                  {.owner = std::nullopt, .pid = last.pid()});
  EXPECT_TRUE(alone.finished);
  EXPECT_TRUE(among(alone.holders.front(), last.pid()));
}

// Each bound holds on its own: 70,000 descriptors are past the count
// whatever the time allowed, and with no time left not even two are looked
// at. A tree that is no procfs, where a descriptor is a link, works
// unprivileged.
TEST(Holders, AWalkStopsAtEitherOfItsBounds) {
  const std::filesystem::path proc = scratch_dir("walk");
  ASSERT_FALSE(proc.empty());
  const auto descriptors = [&proc](int count) {
    std::filesystem::remove_all(proc / "100");
    std::filesystem::create_directories(proc / "100/fd");
    for (int fd = 0; fd < count; ++fd) {
      std::filesystem::create_symlink("/dev/null",
                                      proc / "100/fd" / std::to_string(fd));
    }
  };
  const Bounds unhurried{.descriptors = descriptor_limit,
                         .time = std::chrono::hours{1}};
  struct Case {
    int count;
    Bounds bounds;
    bool finished;
  };
  const std::vector<Case> cases{
      {2, {}, true},
      {2,
       {.descriptors = descriptor_limit, .time = std::chrono::milliseconds{0}},
       false},
      {1000, unhurried, true},
      {70000, unhurried, false},
  };
  for (const Case &c : cases) {
    descriptors(c.count);
    const Walk walk = walk_holders({"/dev/null"}, proc.string(), {}, c.bounds);
    EXPECT_EQ(walk.finished, c.finished) << c.count;
    if (c.finished) {
      EXPECT_TRUE(among(walk.holders.front(), 100)) << c.count;
    }
  }
  std::filesystem::remove_all(proc);
}

// /proc/locks as a fake tree gives it: a PID that is not plain digits
// fitting a PID (out of range, signed, trailed) names no holder; the
// kernel's own form does.
TEST(Holders, ALockLinesPidIsDigitsThatFit) {
  const std::filesystem::path proc = scratch_dir("locks");
  ASSERT_FALSE(proc.empty());
  const std::string node = (proc / "node").string();
  { std::ofstream{node} << ""; }
  struct stat status {};
  ASSERT_EQ(::stat(node.c_str(), &status), 0);
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(status.st_dev),
                minor(status.st_dev),
                static_cast<unsigned long long>(status.st_ino));
  const std::string line = std::string{" FLOCK  ADVISORY  WRITE "};
  std::ofstream{proc / "locks"} << "1:" << line << "99999999999 " << id
                                << " 0 EOF\n"
                                << "2:" << line << "+4711 " << id << " 0 EOF\n"
                                << "3:" << line << "4712x " << id << " 0 EOF\n"
                                << "4:" << line << "4713 " << id << " 0 EOF\n";
  const auto holders = holders_of(node, proc.string());
  std::filesystem::remove_all(proc);
  ASSERT_EQ(holders.size(), 1U);
  EXPECT_EQ(holders[0].pid, 4713);
  EXPECT_TRUE(holders[0].flock);
}

// A walk within a scope looks only at that user's processes, or at that one
// process; and one walk gives each of several devices its own holders.
TEST(Holders, AWalkLooksOnlyWithinItsScopeAndAnswersForEachDevice) {
  if (!as_root()) {
    GTEST_SKIP() << "needs root: holders of two other users";
  }
  OwnPty first;
  OwnPty second;
  ASSERT_FALSE(first.path().empty() || second.path().empty());
  // Opened to all for the moment the holders open them, as for one who
  // may use the line.
  ASSERT_EQ(::chmod(first.path().c_str(), 0666), 0);
  ASSERT_EQ(::chmod(second.path().c_str(), 0666), 0);
  const auto holder = [](const std::string &path, uid_t uid) {
    return LiveProcess{
        [uid] { return LiveProcess::become(uid, uid); },
        [&path] { return ::open(path.c_str(), O_RDWR | O_NOCTTY); }};
  };
  const LiveProcess nobody = holder(first.path(), 65534);
  const LiveProcess other = holder(second.path(), 4245);
  ASSERT_TRUE(nobody.ready() && nobody.result() >= 0);
  ASSERT_TRUE(other.ready() && other.result() >= 0);
  struct Case {
    const char *name;
    Scope scope;
    bool first_held;
    bool second_held;
  };
  const std::vector<Case> cases{
      {"all", {}, true, true},
      {"nobody's", {.owner = 65534, .pid = std::nullopt}, true, false},
      {"4245's", {.owner = 4245, .pid = std::nullopt}, false, true},
      {"root's", {.owner = 0, .pid = std::nullopt}, false, false},
      {"one process", {.owner = std::nullopt, .pid = other.pid()}, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // However long the walk of every process takes on a loaded machine.
    const Walk walk = walk_holders(
        {first.path(), second.path()}, "/proc", c.scope,
        {.descriptors = descriptor_limit, .time = std::chrono::hours{1}});
    ASSERT_EQ(walk.holders.size(), 2U);
    EXPECT_TRUE(walk.finished);
    EXPECT_EQ(among(walk.holders[0], nobody.pid()), c.first_held);
    EXPECT_EQ(among(walk.holders[1], other.pid()), c.second_held);
    EXPECT_FALSE(among(walk.holders[0], other.pid()));
    EXPECT_FALSE(among(walk.holders[1], nobody.pid()));
  }
}

// A process waiting for another's flock on the line, as the kernel shows
// it in /proc/locks: the holder's line with "->" after its number. The
// waiter has the line open, and so holds it, but no lock.
TEST(Holders, AWaiterForAFlockHoldsNoLock) {
  OwnPty pty;
  ASSERT_FALSE(pty.path().empty());
  const std::string path = pty.path();
  const LiveProcess locker{
      [] { return true; },
      [&] {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        return fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? fd : -1;
      }};
  ASSERT_TRUE(locker.ready() && locker.result() >= 0);
  std::array<int, 2> ready{-1, -1};
  ASSERT_EQ(::pipe(ready.data()), 0);
  const pid_t waiter = ::fork();
  if (waiter == 0) {
    ::close(ready[0]);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
    ::close(ready[1]);
    ::flock(fd, LOCK_EX);
    for (;;) {
      ::pause();
    }
  }
  ::close(ready[1]);
  char opened = 0;
  EXPECT_EQ(::read(ready[0], &opened, 1), 1);
  ::close(ready[0]);
  // Until the kernel lists it as waiting: each look is an event, and a
  // waiter that never shows fails here rather than hanging.
  const std::string waiting =
      "-> FLOCK  ADVISORY  WRITE " + std::to_string(waiter) + " ";
  bool shown = false;
  for (int look = 0; look < 20000 && !shown && opened == 'y'; ++look) {
    shown =
        small_file("/proc/locks", 1 << 20).find(waiting) != std::string::npos;
    if (!shown) {
      ::usleep(1000);
    }
  }
  const auto holders = holders_of(path, "/proc");
  ::kill(waiter, SIGKILL);
  ::waitpid(waiter, nullptr, 0);
  ASSERT_EQ(opened, 'y');
  ASSERT_TRUE(shown) << "/proc/locks never showed the waiter: "
                     << small_file("/proc/locks", 1 << 20);
  ASSERT_EQ(holders.size(), 2U);
  const bool in_order = holders[0].pid == locker.pid();
  const Holder &locking = holders[in_order ? 0 : 1];
  const Holder &waiting_one = holders[in_order ? 1 : 0];
  EXPECT_EQ(locking.pid, locker.pid());
  EXPECT_TRUE(locking.flock);
  EXPECT_EQ(waiting_one.pid, waiter);
  EXPECT_FALSE(waiting_one.flock) << "the waiter was taken for a lock holder";
}

// The same node reached through a bind mount (as in the private /dev that
// systemd gives a service) is on another mount of the same file system: it
// holds the line all the same.
std::string bind_source;
std::string bind_target;
bool bind_in_a_namespace_of_its_own() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(bind_source.c_str(), bind_target.c_str(), nullptr, MS_BIND,
                 nullptr) == 0;
}

TEST(Holders, TheNodeThroughABindMountHoldsTheLine) {
  if (!as_root()) {
    GTEST_SKIP() << "needs root: bind-mounts the node in a namespace";
  }
  OwnPty pty;
  ASSERT_FALSE(pty.path().empty());
  const std::filesystem::path dir = scratch_dir("bind");
  ASSERT_FALSE(dir.empty());
  ::chmod(dir.c_str(), 0755);
  std::FILE *stand_in = std::fopen((dir / "line").c_str(), "w");
  ASSERT_NE(stand_in, nullptr);
  std::fclose(stand_in);
  bind_source = pty.path();
  bind_target = dir / "line";
  ASSERT_EQ(::chmod(pty.path().c_str(), 0666), 0);
  {
    const auto begin = [] {
      return bind_in_a_namespace_of_its_own() &&
             LiveProcess::become(65534, 65534);
    };
    const LiveProcess through_bind{
        begin, [] { return ::open(bind_target.c_str(), O_RDWR | O_NOCTTY); }};
    const LiveProcess path_only{
        begin, [] { return ::open(bind_target.c_str(), O_PATH); }};
    ASSERT_EQ(::chmod(pty.path().c_str(), 0600), 0);
    ASSERT_TRUE(through_bind.ready() && through_bind.result() >= 0);
    ASSERT_TRUE(path_only.ready() && path_only.result() >= 0);
    const auto holders = holders_of(pty.path(), "/proc");
    EXPECT_TRUE(among(holders, through_bind.pid()))
        << "the holder through the bind mount was missed";
    EXPECT_FALSE(among(holders, path_only.pid()));
  }
  std::filesystem::remove_all(dir);
}

// A stranger's descriptor into a FUSE file system that stops answering:
// the search must end, never ask that file system anything, and not call
// the stranger a holder. It runs in a child, so that a search stuck in the
// kernel fails this test by name (its file system is then made to give
// up, which lets the child go) instead of hanging the suite.
TEST(Holders, AStrangersFileSystemThatStopsAnsweringNeverKeepsTheSearch) {
  if (const std::string why = StuckFuse::unavailable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  OwnPty pty;
  ASSERT_FALSE(pty.path().empty());
  StuckFuse fuse;
  if (fuse.mount_refused()) {
    GTEST_SKIP() << "no FUSE mount here: " << fuse.setup_error();
  }
  ASSERT_EQ(fuse.setup_error(), "");
  ASSERT_TRUE(fuse.stop_answering());
  ASSERT_TRUE(fuse.stat_is_stuck())
      << "a stat of the stranger's descriptor did not reach its file system";

  std::array<int, 2> result{-1, -1};
  ASSERT_EQ(::pipe(result.data()), 0);
  const pid_t search = ::fork();
  if (search == 0) {
    ::close(result[0]);
    const auto holders = holders_of(pty.path(), "/proc");
    const char verdict = among(holders, fuse.stranger()) ? 'h' : 'n';
    (void)!::write(result[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(result[1]);
  if (!ends_within(search, 20s)) {
    ADD_FAILURE() << "the holder search still runs after 20 s: it followed "
                     "the stranger's descriptor into its file system";
    fuse.give_up();
  }
  char verdict = 0;
  EXPECT_EQ(::read(result[0], &verdict, 1), 1);
  ::close(result[0]);
  int status = -1;
  ::waitpid(search, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(verdict, 'n') << "the stranger in its own file system is a holder";
  EXPECT_EQ(fuse.requests_from(search), 0)
      << "the search asked the stranger's file system";
}

} // namespace
} // namespace serial
