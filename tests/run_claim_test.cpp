// Whose claim counts: a stranger's file under the line's name, a lock file
// naming another user's process, and a stranger that holds, or merely
// names, the line (also from a file system that no longer answers).
#include "harness.hpp"
#include "live_process.hpp"
#include "scratch.hpp"
#include "stuck_fuse.hpp"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

namespace {

// A stranger's file under the line's name in the lock directory: no
// claim, whatever its form, so the run sends, also when told to wait; a
// FIFO there never hangs it. Root's run takes a regular file's name over
// (and gives it up at the end); what is no file keeps its name.
struct PlantedCase {
  const char *name;
  void (*plant)(const std::string &file, pid_t live);
  bool regular = true;
};
void PrintTo(const PlantedCase &c, std::ostream *os) { *os << c.name; }

class StrangersFile : public testing::TestWithParam<PlantedCase> {};

TEST_P(StrangersFile, IsNoClaimAndNeverHangsTheRun) {
  if (!root()) {
    GTEST_SKIP() << needs_root << " (plants a file as nobody)";
  }
  Pty pty;
  if (const auto why = PrivateLockDir::unavailable()) {
    GTEST_SKIP() << *why;
  }
  const PrivateLockDir locks;
  const std::string file = locks.file(pty_lock_name(pty));
  // The stranger's own live process, which it may name.
  const pid_t live = ::fork();
  if (live == 0) {
    // Without the test's descriptors: holding the pty would make it a
    // holder of the line, whose claims count.
    ::close_range(3, ~0U, 0);
    (void)!::setuid(nobody);
    for (;;) {
      ::pause();
    }
  }
  // The line is its group's, as dialout's on Debian: nobody is not in it.
  constexpr uid_t member = 4321;
  ASSERT_EQ(::fchown(pty.slave.get(), 0, member), 0);
  ASSERT_EQ(::fchmod(pty.slave.get(), 0660), 0);
  GetParam().plant(file, live);
  ASSERT_EQ(::lchown(file.c_str(), nobody, nogroup), 0);
  for (const bool as_root : {true, false}) {
    SCOPED_TRACE(as_root ? "root's run" : "an ordinary user's run");
    Options options{.args = {"--wait", "30", pty.path, "S"},
                    .mounts = locks.mounts()};
    if (!as_root) {
      options.user = member; // a member of the line's group
    }
    const Outcome outcome = run(options);
    EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
    EXPECT_EQ(pty.received(1s), "S");
    struct stat status {};
    const bool there = ::lstat(file.c_str(), &status) == 0;
    if (!GetParam().regular) {
      EXPECT_TRUE(there) << "not the run's to remove";
    } else if (as_root) {
      EXPECT_FALSE(there) << "root took the name over and gave it up";
      GetParam().plant(file, live);
      ASSERT_EQ(::lchown(file.c_str(), nobody, nogroup), 0);
    } else {
      EXPECT_TRUE(there && status.st_uid == nobody)
          << "an ordinary user removed another user's file";
    }
  }
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Claims, StrangersFile,
    testing::Values(PlantedCase{"pid_1", [](const std::string &f,
                                            pid_t) { write_file(f, hdb(1)); }},
                    PlantedCase{"its_own_live_process",
                                [](const std::string &f, pid_t live) {
                                  write_file(f, hdb(live));
                                }},
                    PlantedCase{"binary_pid_1",
                                [](const std::string &f, pid_t) {
                                  write_file(f, std::string{"\x01\0\0\0", 4});
                                }},
                    PlantedCase{"mode_000",
                                [](const std::string &f, pid_t) {
                                  write_file(f, hdb(1));
                                  ::chmod(f.c_str(), 0);
                                }},
                    PlantedCase{"sparse_4_gib",
                                [](const std::string &f, pid_t) {
                                  write_file(f, hdb(1));
                                  (void)!::truncate(f.c_str(), 4LL << 30);
                                }},
                    PlantedCase{"fifo",
                                [](const std::string &f, pid_t) {
                                  ::mkfifo(f.c_str(), 0666);
                                },
                                false},
                    PlantedCase{"directory",
                                [](const std::string &f, pid_t) {
                                  ::mkdir(f.c_str(), 0777);
                                },
                                false},
                    PlantedCase{"dangling_symlink",
                                [](const std::string &f, pid_t) {
                                  (void)!::symlink("/nonexistent", f.c_str());
                                },
                                false}),
    [](const auto &info) { return std::string{info.param.name}; });

// Whose process a lock file names, in a lock directory of the test's own
// bound over /run/lock in the run's mount namespace; the machine's own is
// never touched. The line is root:4346 0660, a group no /etc/group line
// has, as a directory service's group is known only to it; the ordinary
// run is of user 4346, group 4346 and no other.
class NamedProcess : public testing::Test {
protected:
  static constexpr gid_t line_group = 4346;
  static constexpr uid_t member = 4346; // the run's: its GID is the same
  static constexpr uid_t carol = 4347;  // the line's group from LDAP alone

  void SetUp() override {
    if (!root()) {
      GTEST_SKIP() << needs_root << " and mounts over /run/lock";
    }
    if (!std::filesystem::is_directory("/run/lock")) {
      GTEST_SKIP() << "no /run/lock to mount over";
    }
    for (const gid_t gid : {line_group, gid_t{carol}}) {
      ASSERT_EQ(::getgrgid(gid), nullptr)
          << "group " << gid << " is in /etc/group: the test needs one "
          << "that is not";
    }
    dir_ = scratch_dir("named");
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
    ASSERT_EQ(::fchown(pty_.slave.get(), 0, line_group), 0);
    ASSERT_EQ(::fchmod(pty_.slave.get(), 0660), 0);
    // Spelled out: /dev/pts/7 is LCK..pts_7 to every UUCP locker.
    file_ = (dir_ / ("LCK..pts_" + pty_.path.substr(9))).string();
  }
  void TearDown() override {
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  Options options(std::vector<std::string> args, bool as_root,
                  std::vector<std::string> env = {}) const {
    Options o{.args = std::move(args),
              .extra_env = std::move(env),
              .mounts = {{dir_.string(), "/run/lock"}}};
    if (!as_root) {
      o.user = member;
    }
    return o;
  }

  // The lock file as minicom of uid:gid writes it, naming pid.
  void plant(uid_t uid, gid_t gid, pid_t pid) const {
    write_file(file_, hdb(pid));
    ASSERT_EQ(::chown(file_.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
  }

  // The run found the line busy and never touched it; the file is as it was.
  void expect_busy(const Outcome &outcome, const termios &before,
                   const std::string &contents) const {
    EXPECT_EQ(exit_code(outcome.status), 1) << outcome.err;
    expect_stamped(outcome.err, "Serial port busy");
    EXPECT_TRUE(same_attributes(pty_.attributes(), before))
        << "switched the line under its holder";
    EXPECT_EQ(pty_.received(200ms), "") << "sent into a live session";
    EXPECT_EQ(file_text(file_), contents) << "a live claim changed";
  }

  std::filesystem::path dir_;
  Pty pty_;
  std::string file_;
};

// carol's minicom: her file is carol:carol 0644, /etc/group does not list
// her, and another user's run cannot see her descriptors. Her process's
// groups include the line's: the line is busy for every run, also one
// told to wait, which gives up on it.
TEST_F(NamedProcess, AnUnlistedMembersLiveClaimMakesTheLineBusy) {
  const LiveProcess minicom{carol, carol, {carol, line_group}};
  ASSERT_TRUE(minicom.ready());
  plant(carol, carol, minicom.pid());
  for (const bool as_root : {true, false}) {
    SCOPED_TRACE(as_root ? "root's run" : "a member's run");
    for (const char *wait : {"0", "1"}) {
      SCOPED_TRACE(std::string{"--wait "} + wait);
      const termios before = pty_.attributes();
      expect_busy(run(options({"--wait", wait, pty_.path, "c"}, as_root)),
                  before, hdb(minicom.pid()));
    }
  }
}

// A run ended by SIGKILL leaves its files, root:4346 naming its PID; a
// stranger's process then gets that PID. It cannot have written them: the
// line is free for root's run and a member's alike.
TEST_F(NamedProcess, AKilledRunsFileNamingAnotherUsersProcessIsNoClaim) {
  Child killed{options({pty_.path, "k"}, true)};
  ASSERT_NO_FATAL_FAILURE(expect_waiting(killed, pty_.path, "k"));
  const pid_t dead = killed.pid();
  ::kill(dead, SIGKILL);
  (void)killed.finish();
  ASSERT_EQ(file_text(file_), hdb(dead)) << "the killed run left no file";
  struct stat left {};
  ASSERT_EQ(::stat(file_.c_str(), &left), 0);
  EXPECT_EQ(left.st_uid, uid_t{0});
  EXPECT_EQ(left.st_gid, line_group);
  (void)pty_.received(1s); // what the killed run may have sent
  // Its exclusive mode outlives it while the test holds the pty open.
  ASSERT_EQ(::ioctl(pty_.slave.get(), TIOCNXCL), 0);

  // Forked until it got the PID; then, as su waiting for a password, with
  // root's effective and saved UIDs.
  for (const auto &[as_root, effective] :
       {std::pair<bool, std::optional<uid_t>>{true, std::nullopt},
        {false, std::nullopt},
        {true, 0},
        {false, 0}}) {
    SCOPED_TRACE(as_root ? "root's run" : "a member's run");
    SCOPED_TRACE(effective ? "the stranger's su" : "the stranger's fork");
    const LiveProcess forked{nobody, nogroup, {nogroup}, effective};
    ASSERT_TRUE(forked.ready());
    // Rewritten in place: owner, group and mode stay the killed run's.
    {
      std::ofstream rewrite{file_, std::ios::binary | std::ios::trunc};
      rewrite << hdb(forked.pid());
    }
    ASSERT_EQ(::stat(file_.c_str(), &left), 0);
    ASSERT_EQ(left.st_uid, uid_t{0});
    // And the clock stepped back an hour since: the stranger's process now
    // seems to have started before the file was written.
    const timespec later{std::time(nullptr) + 3600, 0};
    const std::array<timespec, 2> times{later, later};
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times.data(), 0), 0);
    const Outcome outcome =
        run(options({"--wait", "5", pty_.path, "s"}, as_root));
    EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
    EXPECT_EQ(pty_.received(1s), "s");
    if (as_root) {
      EXPECT_FALSE(std::filesystem::exists(file_))
          << "root's run neither took the name over nor gave it up";
      write_file(file_, "");
      ASSERT_EQ(::chown(file_.c_str(), 0, line_group), 0);
      ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
    } else {
      EXPECT_EQ(file_text(file_), hdb(forked.pid()))
          << "a member's run changed root's file";
    }
  }
}

// A live claim stays one when the wall clock has been stepped since its
// file was written: its mtime an hour ahead of the clock (a step back) or
// an hour behind it (a step forward, as a Raspberry Pi's first NTP sync),
// to the run and to anything it compares with the mtime (a process's start
// time from btime moves with the clock); and with the run's own readings
// of the wall clock stepping back an hour each (clock_skew_preload).
TEST_F(NamedProcess, ALiveClaimHoldsThroughWallClockSteps) {
  const LiveProcess root_minicom{0, 0};
  const LiveProcess carols_minicom{carol, carol, {carol, line_group}};
  ASSERT_TRUE(root_minicom.ready());
  ASSERT_TRUE(carols_minicom.ready());
  struct Claim {
    const char *whose;
    uid_t uid;
    gid_t gid;
    pid_t pid;
  };
  for (const Claim &claim :
       {Claim{"root's", 0, line_group, root_minicom.pid()},
        Claim{"carol's", carol, carol, carols_minicom.pid()}}) {
    SCOPED_TRACE(claim.whose);
    for (const int hours : {+1, -1}) {
      SCOPED_TRACE(hours > 0 ? "mtime an hour ahead: the clock stepped back"
                             : "mtime an hour behind: the clock stepped on");
      plant(claim.uid, claim.gid, claim.pid);
      const timespec now{std::time(nullptr) + hours * 3600, 0};
      const std::array<timespec, 2> times{now, now};
      ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times.data(), 0), 0);
      for (const bool skewed : {false, true}) {
        SCOPED_TRACE(skewed ? "the run's clock stepping back" : "");
        for (const bool as_root : {true, false}) {
          SCOPED_TRACE(as_root ? "root's run" : "a member's run");
          const termios before = pty_.attributes();
          expect_busy(run(options({"--wait", "0", pty_.path, "t"}, as_root,
                                  skewed ? preloading(CLOCK_SKEW_PRELOAD)
                                         : std::vector<std::string>{})),
                      before, hdb(claim.pid));
        }
      }
    }
  }
}

// A stranger, nobody, and a lock file of its own that names it, on a line
// that only root may open (0600): the file counts only if the stranger
// holds the line, with a descriptor that reads or writes it. The runs see
// the test's own lock directory, mounted over /run/lock (and /var/lock
// where that is a directory of its own), never the machine's.
class StrangersClaim : public testing::Test {
protected:
  void SetUp() override {
    if (!root()) {
      GTEST_SKIP() << needs_root << " (the stranger is nobody)";
    }
    dir_ = scratch_dir("lock");
    ASSERT_FALSE(dir_.empty());
    ::chmod(dir_.c_str(), 01777);
    ASSERT_EQ(::fchmod(pty_.slave.get(), 0600), 0);
  }
  void TearDown() override {
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }
  Options options(std::vector<std::string> args) const {
    Options options{.args = std::move(args),
                    .mounts = {{dir_.string(), "/run/lock"}}};
    if (!std::filesystem::is_symlink("/var/lock") &&
        std::filesystem::is_directory("/var/lock")) {
      options.mounts.emplace_back(dir_.string(), "/var/lock");
    }
    return options;
  }
  // The stranger's file under the line's name, nobody's, naming pid; its
  // path as the runs see it.
  std::string plant(pid_t pid) const {
    const std::string name = "LCK..pts_" + pty_.path.substr(9);
    write_file((dir_ / name).string(), hdb(pid));
    EXPECT_EQ(::lchown((dir_ / name).c_str(), nobody, nogroup), 0);
    return "/run/lock/" + name;
  }
  static std::string open_by(pid_t pid) {
    return "(" + std::to_string(pid) + ") has it open";
  }

  std::filesystem::path dir_;
  Pty pty_;
};

// O_PATH needs no permission on the node: the stranger's descriptor gives
// it no standing, its file is no claim, and root's run sends, told to
// wait or not; root's --check calls it no holder.
TEST_F(StrangersClaim, APathOnlyDescriptorIsNoHold) {
  const LiveProcess stranger{
      [] { return LiveProcess::become(nobody, nogroup); },
      [this] { return ::open(pty_.path.c_str(), O_PATH); }};
  ASSERT_TRUE(stranger.ready() && stranger.result() >= 0);
  const std::string file = plant(stranger.pid());
  for (const char *wait : {"0", "30"}) {
    SCOPED_TRACE(wait);
    const Outcome outcome = run(options({"--wait", wait, pty_.path, "p"}));
    EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
    EXPECT_EQ(pty_.received(1s), "p");
    plant(stranger.pid()); // root took the name over and gave it up
  }
  const Outcome check = run(options({"--check", pty_.path}));
  EXPECT_EQ(check.out.find(open_by(stranger.pid())), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find(file + " is ignored ("), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("verdict: "), std::string::npos) << check.out;
}

// The same stranger with the line open for reading and writing (the node
// was open to all when it opened it) holds it: its file counts, root's
// run is busy, and --check names it. Without its file the run sends.
TEST_F(StrangersClaim, AReadWriteDescriptorIsAHold) {
  ASSERT_EQ(::fchmod(pty_.slave.get(), 0666), 0);
  const LiveProcess stranger{
      [] { return LiveProcess::become(nobody, nogroup); },
      [this] { return ::open(pty_.path.c_str(), O_RDWR | O_NOCTTY); }};
  ASSERT_EQ(::fchmod(pty_.slave.get(), 0600), 0);
  ASSERT_TRUE(stranger.ready() && stranger.result() >= 0);
  const std::string file = plant(stranger.pid());
  const Outcome busy = run(options({pty_.path, "r"}));
  EXPECT_EQ(exit_code(busy.status), 1) << busy.err;
  expect_stamped(busy.err, "Serial port busy");
  EXPECT_EQ(pty_.received(), "");
  const Outcome check = run(options({"--check", pty_.path}));
  EXPECT_NE(check.out.find(open_by(stranger.pid())), std::string::npos)
      << check.out;
  EXPECT_EQ(check.out.find(file + " is ignored ("), std::string::npos)
      << check.out;

  std::filesystem::remove(dir_ / std::filesystem::path{file}.filename());
  const Outcome sent = run(options({pty_.path, "r"}));
  EXPECT_EQ(exit_code(sent.status), 0) << sent.err;
  EXPECT_EQ(pty_.received(1s), "r");
}

// The stranger holds a file of its own FUSE file system, which has stopped
// answering (stuck_fuse.hpp): a stat of that descriptor would never
// return, and SIGTERM would not end it. Root's runs must end all the same,
// within a bound no run comes near, and never ask that file system
// anything.
class StuckStranger : public StrangersClaim {
protected:
  void SetUp() override {
    StrangersClaim::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    if (const std::string why = StuckFuse::unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    fuse_.emplace();
    if (fuse_->mount_refused()) {
      GTEST_SKIP() << "no FUSE mount here: " << fuse_->setup_error();
    }
    ASSERT_EQ(fuse_->setup_error(), "");
    plant(fuse_->stranger());
    ASSERT_TRUE(fuse_->stop_answering());
    ASSERT_TRUE(fuse_->stat_is_stuck())
        << "a stat of the stranger's descriptor did not reach its file system";
  }
  // Past the bound the test fails, naming what still runs, and the file
  // system gives up, which lets a run stuck in it go on.
  void expect_ends(const Child &child, const char *what) {
    if (!ends_within(child.pid(), 20s)) {
      ADD_FAILURE() << what << " still runs after 20 s";
      fuse_->give_up();
    }
  }

  std::optional<StuckFuse> fuse_;
};

TEST_F(StuckStranger, RootsRunSends) {
  Child child{options({pty_.path, "f"})};
  const pid_t pid = child.pid();
  expect_ends(child, "root's run");
  const Outcome outcome = child.finish();
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(pty_.received(1s), "f");
  EXPECT_EQ(fuse_->requests_from(pid), 0)
      << "the run asked the stuck file system";
}

// A run that waits for the line (a flock holder has it) has been through
// the lock files, and so the holder search, by its first open; SIGTERM
// then ends it.
TEST_F(StuckStranger, RootsWaitingRunEndsOnSigterm) {
  Fd holder{::open(pty_.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)};
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  const OpenWatch watch{pty_.path};
  Child child{options({"--wait", "86400", pty_.path, "t"})};
  const pid_t pid = child.pid();
  EXPECT_TRUE(watch.seen(20s)) << "the run never came to its open";
  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  expect_ends(child, "root's run, sent SIGTERM,");
  const Outcome outcome = child.finish();
  EXPECT_TRUE(WIFSIGNALED(outcome.status) &&
              WTERMSIG(outcome.status) == SIGTERM)
      << outcome.status << outcome.err;
  EXPECT_EQ(pty_.received(), "");
  EXPECT_EQ(fuse_->requests_from(pid), 0)
      << "the run asked the stuck file system";
}

TEST_F(StuckStranger, RootsCheckEndsAndNamesNoHolderInIt) {
  Child child{options({"--check", pty_.path})};
  const pid_t pid = child.pid();
  expect_ends(child, "root's --check");
  const Outcome outcome = child.finish();
  EXPECT_NE(outcome.out.find("verdict: "), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find(open_by(fuse_->stranger())), std::string::npos)
      << outcome.out;
  EXPECT_EQ(fuse_->requests_from(pid), 0)
      << "--check asked the stuck file system";
}

// The listing looks for the holders of every serial device there is.
TEST_F(StuckStranger, TheListingEnds) {
  Child child{options({"--list"})};
  const pid_t pid = child.pid();
  expect_ends(child, "--list");
  const Outcome outcome = child.finish();
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(fuse_->requests_from(pid), 0)
      << "--list asked the stuck file system";
  if (outcome.out.empty()) {
    GTEST_SKIP() << "no serial device here: the listing looked for no holder";
  }
}

} // namespace
