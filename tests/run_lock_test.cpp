// The run's own lock files and the names they go by: held while it has the
// line, left alone when they are another run's or program's, and made
// safely against another locker's race.
#include "harness.hpp"
#include "live_process.hpp"
#include "scratch.hpp"

#include <sys/sysmacros.h>
#include <sys/wait.h>

namespace {

// A second run while the first holds the line is refused, and leaves the
// first's files as they were: taken for a stranger's, they would be
// replaced by its own and removed with them, and a third run could then
// open the line under the first.
TEST_F(HeldRun, ASecondRunLeavesTheFirstRunsFilesAsTheyWere) {
  // Not open to all, or any file under the line's name would count.
  ASSERT_EQ(::fchmod(pty_.slave.get(), 0660), 0);
  Child first{{.args = {pty_.path, "1"},
               .extra_env = preloading({HELD_WAIT_PRELOAD, INTERRUPT_PRELOAD}),
               .mounts = locks_.mounts()}};
  ASSERT_NO_FATAL_FAILURE(expect_waiting(first, pty_.path, "1"));
  const std::vector<std::string> files = pty_lock_names(pty_);
  expect_own_files(first.pid(), files);

  const Outcome second =
      run({.args = {pty_.path, "2"}, .mounts = locks_.mounts()});
  EXPECT_EQ(exit_code(second.status), 1) << second.err;
  expect_stamped(second.err, "Serial port busy");
  expect_own_files(first.pid(), files);

  ASSERT_EQ(::fchmod(pty_.slave.get(), 0666), 0); // for expect_let_go
  ASSERT_EQ(::kill(first.pid(), SIGWINCH), 0);    // ends the held wait
  const Outcome outcome = first.finish(30s);
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(pty_.received(1s), "1");
  expect_let_go(pty_, locks_);
}

// Another program's UUCP lock file on the line, as minicom leaves one: its
// holder alive or gone, and the file as it was afterwards either way.
struct ForeignLockCase {
  const char *name;
  bool holder_alive;
};
void PrintTo(const ForeignLockCase &c, std::ostream *os) { *os << c.name; }

class ForeignLock : public testing::TestWithParam<ForeignLockCase> {};

TEST_P(ForeignLock, BlocksOnlyWhileItsHolderLives) {
  Pty pty;
  if (const auto why = PrivateLockDir::unavailable()) {
    GTEST_SKIP() << *why;
  }
  const PrivateLockDir locks;
  const std::string file = locks.file(pty_lock_name(pty));
  // A process that lives for the test, or one already reaped.
  const pid_t holder = ::fork();
  if (holder == 0) {
    if (!GetParam().holder_alive) {
      ::_exit(0);
    }
    for (;;) {
      ::pause();
    }
  }
  if (!GetParam().holder_alive) {
    ::waitpid(holder, nullptr, 0);
  }
  const std::string contents = hdb(holder);
  std::ofstream{file} << contents;
  const termios before = pty.attributes();

  const Outcome outcome =
      run({.args = {pty.path, "L"}, .mounts = locks.mounts()});

  if (GetParam().holder_alive) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(exit_code(outcome.status), 1);
    EXPECT_EQ(outcome.out, line1(pty.path, "L") + "\n");
    expect_stamped(outcome.err, "Serial port busy");
    EXPECT_TRUE(same_attributes(pty.attributes(), before))
        << "the line was opened";
    EXPECT_EQ(pty.received(200ms), "");
  } else {
    EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
    EXPECT_EQ(pty.received(1s), "L");
  }
  if (GetParam().holder_alive) {
    EXPECT_EQ(file_text(file), contents) << "a live holder's file changed";
  } else {
    EXPECT_FALSE(std::filesystem::exists(file))
        << "a stale file was neither replaced nor removed with the run's own";
  }
}

INSTANTIATE_TEST_SUITE_P(Holders, ForeignLock,
                         testing::Values(ForeignLockCase{"live", true},
                                         ForeignLockCase{"stale", false}),
                         [](const auto &info) {
                           return std::string{info.param.name};
                         });

TEST(Run, HoldsALockFileWithItsPidWhileItHasTheLine) {
  Pty pty;
  if (const auto why = PrivateLockDir::unavailable()) {
    GTEST_SKIP() << *why;
  }
  const PrivateLockDir locks;
  const std::string file = locks.file(pty_lock_name(pty));
  Child child{{.args = {pty.path, "k"}, .mounts = locks.mounts()}};
  ASSERT_NO_FATAL_FAILURE(expect_waiting(child, pty.path, "k"));
  EXPECT_EQ(file_text(file), hdb(child.pid()));
  const Outcome outcome = child.finish();
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(pty.received(1s), "k");
  EXPECT_EQ(locks.names(), std::vector<std::string>{}) << "left behind";
}

// Hardened units may see /run read-only; some systems' lock directory is
// root's alone. Neither may cost the controller its byte.
TEST(Run, SendsWhereTheLockDirectoryIsReadOnly) {
  if (!root()) {
    GTEST_SKIP() << "needs root: mounts over /run/lock in a namespace";
  }
  if (!std::filesystem::is_directory("/run/lock")) {
    GTEST_SKIP() << "no /run/lock to mount over";
  }
  Pty pty;
  const Outcome outcome =
      run({.args = {pty.path, "r"}, .mounts = {{"tmpfs-ro", "/run/lock"}}});
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(pty.received(1s), "r");
}

// A fake udev database and /sys/dev/char in a private mount namespace: the
// pty is known to them as the UART ttyAMA7 with the udev names serial0 and
// fancontroller, which a pty never has for real. Lock directory, database
// and sysfs links are the test's own, bound over /run and /sys/dev/char.
class UdevNames : public testing::Test {
protected:
  void SetUp() override {
    if (!root()) {
      GTEST_SKIP() << "needs root: mounts a fake /run and /sys/dev/char";
    }
    dir_ = scratch_dir("udev");
    ASSERT_FALSE(dir_.empty());
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "run/lock");
    fs::create_directories(dir_ / "run/udev/data");
    fs::create_directories(dir_ / "char");
    ::chmod((dir_ / "run/lock").c_str(), 01777);
    struct stat node {};
    ASSERT_EQ(::stat(pty_.path.c_str(), &node), 0);
    const std::string number = std::to_string(major(node.st_rdev)) + ":" +
                               std::to_string(minor(node.st_rdev));
    fs::create_symlink("../../devices/platform/soc/fe201a00.serial/tty/ttyAMA7",
                       dir_ / "char" / number);
    write_file((dir_ / "run/udev/data" / ("c" + number)).string(),
               "S:serial0\nS:fancontroller\nE:ID_PATH=platform-fe201a00\n");
  }
  void TearDown() override {
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }
  Options options(std::vector<std::string> args) const {
    return {.args = std::move(args),
            .mounts = {{(dir_ / "run").string(), "/run"},
                       {(dir_ / "char").string(), "/sys/dev/char"}}};
  }
  std::string lock(const std::string &name) const {
    return (dir_ / "run/lock" / name).string();
  }

  std::filesystem::path dir_;
  Pty pty_;
};

// minicom on serial0 or the kernel name makes only that name's file; a run
// given the pty's own path must find it, and must not hang on a FIFO under
// any of the names.
TEST_F(UdevNames, AClaimUnderAnyNameOfTheDeviceMakesItBusy) {
  const LiveProcess minicom;
  for (const char *name :
       {"LCK..serial0", "LCK..fancontroller", "LCK..ttyAMA7"}) {
    SCOPED_TRACE(name);
    write_file(lock(name), hdb(minicom.pid()));
    const termios before = pty_.attributes();
    const Outcome outcome = run(options({"--wait", "0", pty_.path, "u"}));
    EXPECT_EQ(exit_code(outcome.status), 1) << outcome.err;
    expect_stamped(outcome.err, "Serial port busy");
    EXPECT_TRUE(same_attributes(pty_.attributes(), before))
        << "switched the line under minicom";
    std::filesystem::remove(lock(name));

    ::mkfifo(lock(name).c_str(), 0666);
    ::chown(lock(name).c_str(), nobody, nogroup);
    const Outcome through = run(options({pty_.path, "f"}));
    EXPECT_EQ(exit_code(through.status), 0) << through.err;
    EXPECT_EQ(pty_.received(1s), "f");
    std::filesystem::remove(lock(name));
  }
}

// While it runs, the run's own files stand under every name, so that
// minicom given any of them finds the line locked.
TEST_F(UdevNames, TheRunHoldsAFileUnderEveryName) {
  Child child{options({pty_.path, "h"})};
  ASSERT_NO_FATAL_FAILURE(expect_waiting(child, pty_.path, "h"));
  const std::string pts = "LCK..pts_" + pty_.path.substr(9);
  for (const std::string &name :
       {pts, std::string{"LCK..ttyAMA7"}, std::string{"LCK..serial0"},
        std::string{"LCK..fancontroller"}}) {
    EXPECT_EQ(file_text(lock(name)), hdb(child.pid())) << name;
  }
  const Outcome outcome = child.finish();
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "run/lock"));
}

// A live claim that turns up between the run's look and its link(2): the
// line is busy, the device never opened, and what the run made is gone.
TEST(Claims, ALockFileMadeJustBeforeTheLinkMakesTheLineBusy) {
  Pty pty;
  if (const auto why = PrivateLockDir::unavailable()) {
    GTEST_SKIP() << *why;
  }
  const PrivateLockDir locks;
  const std::string file = locks.file(pty_lock_name(pty));
  auto env = preloading(RACE_PRELOAD);
  env.push_back("MIROLET_LINK_RACE=LCK..pts_" + pty.path.substr(9));
  const termios before = pty.attributes();
  const Outcome outcome = run(
      {.args = {pty.path, "r"}, .extra_env = env, .mounts = locks.mounts()});
  EXPECT_EQ(exit_code(outcome.status), 1) << outcome.err;
  expect_stamped(outcome.err, "Serial port busy");
  EXPECT_TRUE(same_attributes(pty.attributes(), before));
  EXPECT_EQ(file_text(file), hdb(::getpid())) << "the claim was touched";
  EXPECT_EQ(locks.names(), std::vector<std::string>{pty_lock_name(pty)});
  EXPECT_EQ(pty.received(), "");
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

// Two runs find the same stale file and each renames its own over it; the
// other's rename lands between this run's and its read-back. The file then
// names the other, whose claim keeps this run off: without the read-back
// both would hold the line.
TEST(Claims, AnotherLockersRenameJustAfterTheRunsMakesTheLineBusy) {
  if (const auto why = PrivateLockDir::unavailable()) {
    GTEST_SKIP() << *why;
  }
  Pty pty;
  PrivateLockDir locks;
  const std::string name = pty_lock_name(pty);
  write_file(locks.file(name), hdb(gone_pid()));
  auto env = preloading(RACE_PRELOAD);
  env.push_back("MIROLET_RENAME_RACE=" + name);
  const termios before = pty.attributes();
  const Outcome outcome = run(
      {.args = {pty.path, "r"}, .extra_env = env, .mounts = locks.mounts()});
  EXPECT_EQ(exit_code(outcome.status), 1) << outcome.err;
  expect_stamped(outcome.err, "Serial port busy");
  EXPECT_TRUE(same_attributes(pty.attributes(), before)) << "opened the line";
  EXPECT_EQ(pty.received(), "") << "sent while another held the line";
  EXPECT_EQ(locks.names(), std::vector<std::string>{name});
  EXPECT_EQ(file_text(locks.file(name)), hdb(::getpid()))
      << "the other locker's claim was touched";
}

// A stranger owns the file under the line's name, which the lock directory
// lets anyone make, and swaps it for a symbolic link to a pid file of
// root's, naming a live root daemon, just between the run's look at the
// name and its open: the open must not follow the link, or any stranger
// could keep every run off the line. The run takes the name over and
// sends; the pid file is left as it was.
TEST(Claims, AStrangersFileSwappedForALinkToRootsPidFileIsNoClaim) {
  if (!root()) {
    GTEST_SKIP() << needs_root << " (a stranger's file, root's pid file)";
  }
  if (const auto why = PrivateLockDir::unavailable()) {
    GTEST_SKIP() << *why;
  }
  Pty pty;
  // The line is its group's, as dialout's on Debian: nobody is not in it.
  ASSERT_EQ(::fchown(pty.slave.get(), 0, 4321), 0);
  ASSERT_EQ(::fchmod(pty.slave.get(), 0660), 0);
  PrivateLockDir locks;
  const std::string name = pty_lock_name(pty);
  write_file(locks.file(name), hdb(1));
  ASSERT_EQ(::chown(locks.file(name).c_str(), nobody, nogroup), 0);
  const LiveProcess daemon{0, 0}; // root's, as sshd is
  ASSERT_TRUE(daemon.ready());
  const std::filesystem::path run_dir = scratch_dir("pid");
  ASSERT_FALSE(run_dir.empty());
  ::chmod(run_dir.c_str(), 0755);
  const std::string pid_file = run_dir / "daemon.pid";
  write_file(pid_file, hdb(daemon.pid()));

  auto env = preloading(RACE_PRELOAD);
  env.push_back("MIROLET_SWAP_AT_OPEN=" + name);
  env.push_back("MIROLET_SWAP_TARGET=" + pid_file);
  const std::string log = run_dir / "opens";
  env.push_back("MIROLET_OPEN_LOG=" + log);
  const Outcome outcome = run(
      {.args = {pty.path, "s"}, .extra_env = env, .mounts = locks.mounts()});
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(pty.received(1s), "s");
  EXPECT_EQ(locks.names(), std::vector<std::string>{})
      << "root took the name over and gave it up";
  EXPECT_EQ(file_text(pid_file), hdb(daemon.pid())) << "written through";
  // The first open of the name met the link, and did not follow it.
  const std::string opens = file_text(log);
  const std::string first = "/run/lock/" + name + " ";
  const std::size_t at = opens.find(first);
  ASSERT_NE(at, std::string::npos) << opens;
  EXPECT_EQ(
      opens.substr(at + first.size(), opens.find('\n', at) - at - first.size()),
      std::to_string(ELOOP))
      << opens;
  std::filesystem::remove_all(run_dir);
}

} // namespace
