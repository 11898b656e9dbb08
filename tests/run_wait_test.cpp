// --wait: a line that another program holds, that is not there yet or not
// yet accessible is waited for; anything else fails at once.
#include "harness.hpp"
#include "scratch.hpp"

#include <regex>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>

namespace {

std::int64_t took_millis(const std::optional<std::string> &line) {
  std::smatch match;
  static const std::regex took{
      R"(mirolet :: took (\d+) ms to establish connection to fan controller\.)"};
  if (!line || !std::regex_match(*line, match, took)) {
    ADD_FAILURE() << "not line 2: " << line.value_or("(none)");
    return -1;
  }
  return std::stoll(match[1]);
}

TEST(Wait, SendsOnceTheHolderLetsGoAndCountsTheWaitInTheOpenTime) {
  Pty pty;
  Fd holder{::open(pty.path.c_str(), O_RDWR | O_NOCTTY)};
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  const OpenWatch watch{pty.path};
  Child child{{.args = {"--wait", "60", pty.path, "W"}}};
  EXPECT_EQ(child.next_line(), line1(pty.path, "W"));
  ASSERT_TRUE(watch.seen(30s)) << "the run never tried the line";
  (void)watch.opens();
  // Held for 1.5 s after the run's first try, which came after its clock
  // started: the open time it reports cannot be less. Unread identical
  // events merge, so they are read as they come.
  int tries = 0;
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(100ms);
    tries += watch.opens();
  }
  // Tries every 50 ms: a handful in 1.5 s however loaded the machine is.
  EXPECT_GE(tries, 3) << "too few tries while the line was held";
  EXPECT_EQ(child.next_line(10ms), std::nullopt) << "went past a held line";
  EXPECT_EQ(pty.received(), "");
  ASSERT_EQ(holder.close(), 0);

  EXPECT_GE(took_millis(child.next_line(30s)), 1500);
  EXPECT_EQ(child.next_line(), line3);
  const Outcome outcome = child.finish();
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(outcome.out, std::string{line4} + "\n" + line5 + "\n");
  EXPECT_EQ(pty.received(1s), "W");
}

// A live lock file is one more reason to wait, and the device is not even
// opened meanwhile. Its holder killed outright leaves the file behind,
// stale: that blocks nobody, and is replaced by the run's own.
TEST(Wait, SendsOnceTheLockFileHolderHasGoneWithoutOpeningTheLineBefore) {
  Pty pty;
  if (const auto why = PrivateLockDir::unavailable()) {
    GTEST_SKIP() << *why;
  }
  const PrivateLockDir locks;
  const std::string file = locks.file(pty_lock_name(pty));
  const pid_t holder = ::fork();
  if (holder == 0) {
    for (;;) {
      ::pause();
    }
  }
  std::ofstream{file} << hdb(holder);
  const OpenWatch watch{pty.path};
  Child child{
      {.args = {"--wait", "60", pty.path, "U"}, .mounts = locks.mounts()}};
  EXPECT_EQ(child.next_line(), line1(pty.path, "U"));
  EXPECT_EQ(child.next_line(1500ms), std::nullopt) << "went past a lock";
  EXPECT_EQ(watch.opens(), 0) << "opened a line with a live lock file";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  ASSERT_TRUE(child.next_line(30s).has_value());
  const Outcome outcome = child.finish();
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(pty.received(1s), "U");
  EXPECT_EQ(locks.names(), std::vector<std::string>{})
      << "the stale file outlived the run";
}

struct GiveUpCase {
  const char *name;
  std::vector<std::string> wait;
  // The run must not end before this much time has passed.
  std::chrono::milliseconds at_least;
};
void PrintTo(const GiveUpCase &c, std::ostream *os) { *os << c.name; }

class WaitGivingUp : public testing::TestWithParam<GiveUpCase> {};

TEST_P(WaitGivingUp, ReportsTheLastFailureOnceTheTimeIsUp) {
  Pty pty;
  Fd holder{::open(pty.path.c_str(), O_RDWR | O_NOCTTY)};
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  const termios before = pty.attributes();
  std::vector<std::string> args = GetParam().wait;
  args.insert(args.end(), {pty.path, "x"});
  Child child{{.args = args}};
  const Outcome outcome = child.finish();

  EXPECT_GE(Clock::now() - child.started(), GetParam().at_least);
  EXPECT_EQ(exit_code(outcome.status), 1);
  EXPECT_EQ(outcome.out, line1(pty.path, "x") + "\n");
  expect_stamped(outcome.err, "Serial port busy");
  EXPECT_TRUE(same_attributes(pty.attributes(), before));
  EXPECT_EQ(pty.received(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Busy, WaitGivingUp,
    testing::Values(GiveUpCase{"two_seconds", {"-w", "2"}, 2s},
                    GiveUpCase{"zero_tries_once", {"--wait", "0"}, 0ms},
                    GiveUpCase{"no_wait_tries_once", {}, 0ms}),
    [](const auto &info) { return std::string{info.param.name}; });

TEST(Wait, DoesNotWaitOnAFailureThatWillNotClear) {
  // A day's wait on something that is no terminal: only a run that fails
  // at once ends before the test's timeout.
  const Outcome outcome = run({.args = {"--wait", "86400", "/dev/null", "x"}});
  EXPECT_EQ(exit_code(outcome.status), 1);
  expect_stamped(outcome.err,
                 "Invalid serial port: error getting term settings: " +
                     not_a_tty);
}

// The node appears late (an adapter being plugged in, udev making the
// link) or becomes accessible late (udev setting the group).
// Waits, up to a bound, until the open log shows an attempt on path that
// failed with err: a retry after it is then a retry for sure.
void expect_failed_attempt(const std::string &log, const std::string &path,
                           int err) {
  const auto deadline = Clock::now() + 30s;
  const std::string wanted = path + " " + std::to_string(err);
  while (Clock::now() < deadline) {
    std::ifstream in{log};
    for (std::string line; std::getline(in, line);) {
      if (line == wanted) {
        return;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no failed attempt on " << path << " in 30 s";
}

TEST(Wait, OpensALineThatAppearsOrOpensUpDuringTheWait) {
  const std::filesystem::path dir = scratch_dir("late");
  ASSERT_FALSE(dir.empty());
  ::chmod(dir.c_str(), 0755);
  const std::string late = dir / "fancontroller";
  const std::string log = dir / "opens";
  auto env = preloading(RACE_PRELOAD);
  env.push_back("MIROLET_OPEN_LOG=" + log);

  Pty appearing;
  Child missing{{.args = {"-w", "60", late, "A"}, .extra_env = env}};
  EXPECT_EQ(missing.next_line(), line1(late, "A"));
  expect_failed_attempt(log, late, ENOENT);
  ASSERT_EQ(::symlink(appearing.path.c_str(), late.c_str()), 0);
  const Outcome appeared = missing.finish();
  EXPECT_EQ(exit_code(appeared.status), 0) << appeared.err;
  EXPECT_EQ(appearing.received(1s), "A");

  // Root passes any mode: the run is then an ordinary user's, who must be
  // able to write the log.
  ::chmod(dir.c_str(), 0777);
  ::chmod(log.c_str(), 0666);
  Pty closed;
  ASSERT_EQ(::fchmod(closed.slave.get(), 0), 0);
  Options options{.args = {"-w", "60", closed.path, "P"}, .extra_env = env};
  if (root()) {
    options.user = nobody;
  }
  Child denied{options};
  EXPECT_EQ(denied.next_line(), line1(closed.path, "P"));
  expect_failed_attempt(log, closed.path, EACCES);
  ASSERT_EQ(::fchmod(closed.slave.get(), 0666), 0);
  const Outcome opened = denied.finish();
  EXPECT_EQ(exit_code(opened.status), 0) << opened.err;
  EXPECT_EQ(closed.received(1s), "P");
  std::filesystem::remove_all(dir);
}

TEST(Wait, EndsAtOnceByATerminationSignal) {
  for (const int signo : {SIGTERM, SIGINT, SIGHUP, SIGALRM}) {
    SCOPED_TRACE(::strsignal(signo));
    Pty pty;
    Fd holder{::open(pty.path.c_str(), O_RDWR | O_NOCTTY)};
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    const OpenWatch watch{pty.path};
    Child child{{.args = {"--wait", "86400", pty.path, "s"}}};
    EXPECT_EQ(child.next_line(), line1(pty.path, "s"));
    ASSERT_TRUE(watch.seen(30s));
    ASSERT_EQ(::kill(child.pid(), signo), 0);
    const Outcome outcome = child.finish();
    ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.status << outcome.err;
    EXPECT_EQ(WTERMSIG(outcome.status), signo);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    (void)holder.close();
    EXPECT_EQ(pty.received(), "");
    EXPECT_FALSE(locked(pty.path));
  }
}

// A node that answers ENXIO until its adapter is ready: --wait keeps
// trying, and the byte goes out once it opens.
TEST(Wait, RetriesANodeThatIsNotReadyYet) {
  Pty pty;
  auto env = preloading(RACE_PRELOAD);
  env.push_back("MIROLET_ENXIO_PATH=" + pty.path);
  env.push_back("MIROLET_ENXIO_OPENS=3");
  const Outcome outcome =
      run({.args = {"--wait", "30", pty.path, "n"}, .extra_env = env});
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(pty.received(1s), "n");

  env.push_back("MIROLET_ENXIO_OPENS=1");
  const Outcome once = run({.args = {pty.path, "n"}, .extra_env = env});
  EXPECT_EQ(exit_code(once.status), 1);
  expect_stamped(once.err, "no such device or address");
}

} // namespace
