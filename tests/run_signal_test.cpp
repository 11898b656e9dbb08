// Signals and other endings while a run holds the line: the run lets go
// of every claim and ends as the signal says; signals that end nothing
// change nothing.
#include "harness.hpp"
#include "sendable.hpp"

#include <sys/file.h>
#include <sys/wait.h>
#include <thread>

namespace {

struct TerminationCase {
  const char *name;
  int signo;
  // The line's output is suspended, so that the signal finds the run in
  // its write rather than in the wait.
  bool stalled = false;
  // Ignored by the parent, as under nohup: the run must go on.
  bool ignored = false;
  // Standard output is a pipe nobody reads, full after line 1: the signal
  // finds the run writing line 2 with the line held.
  bool stdout_stalled = false;
  // Not sent by the test: an alarm() the parent set before the exec.
  bool from_alarm = false;
};
void PrintTo(const TerminationCase &c, std::ostream *os) { *os << c.name; }

class Termination : public testing::TestWithParam<TerminationCase> {};

TEST_P(Termination, LetsGoOfTheLineAndEndsByTheSignal) {
  const TerminationCase &c = GetParam();
  Pty pty;
  CallLog log;
  if (c.stalled) {
    ASSERT_EQ(::tcflow(pty.slave.get(), TCOOFF), 0);
  }
  Options options{.args = {pty.path, "t"}, .extra_env = log.env()};
  if (c.ignored) {
    options.ignored_signals = {c.signo};
  }
  const std::string first_line = line1(pty.path, "t") + "\n";
  if (c.stdout_stalled) {
    options.stdout_room = first_line.size();
  }
  if (c.from_alarm) {
    // Due in the stalled write (or, on a slow machine, the wait), long
    // before the write's 5 s run out.
    options.alarm_seconds = 3;
  }
  Child child{options};
  if (c.stdout_stalled) {
    ASSERT_NO_FATAL_FAILURE(expect_opened(child.pid(), pty.path));
    // Into the blocked write of line 2.
    std::this_thread::sleep_for(200ms);
  } else {
    ASSERT_NO_FATAL_FAILURE(expect_waiting(child, pty.path, "t"));
  }
  const auto lock_file = run_lock_file(pty);
  if (lock_file) {
    EXPECT_EQ(file_text(*lock_file), hdb(child.pid()));
  }
  if (c.stalled && !c.from_alarm) {
    EXPECT_EQ(child.next_line(), line4);
    // Into the blocked write.
    std::this_thread::sleep_for(200ms);
  }
  if (!c.from_alarm) {
    ASSERT_EQ(::kill(child.pid(), c.signo), 0);
  }
  // Reading standard output first would let a blocked line through.
  const Outcome outcome = child.finish(60s, !c.stdout_stalled);

  if (c.ignored) {
    EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
    EXPECT_EQ(pty.received(1s), "t");
    return;
  }
  ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.status << outcome.err;
  EXPECT_EQ(WTERMSIG(outcome.status), c.signo);
  EXPECT_EQ(outcome.err, "");
  std::string expected_out;
  if (c.stdout_stalled) {
    expected_out = std::string(4096 - first_line.size(), '.') + first_line;
  } else if (c.from_alarm && outcome.out == std::string{line4} + "\n") {
    expected_out = outcome.out; // the alarm found the run in its write
  }
  EXPECT_EQ(outcome.out, expected_out) << "went on after the signal";
  EXPECT_FALSE(locked(pty.path)) << "the lock outlived the run";
  if (lock_file) {
    EXPECT_FALSE(std::filesystem::exists(*lock_file))
        << "the lock file outlived the run";
  }
  EXPECT_TRUE(others_can_open(pty.path)) << "the claim outlived the run";
  expect_discarded_before_close(log);
  if (c.stalled) {
    ASSERT_EQ(::tcflow(pty.slave.get(), TCOON), 0);
  }
  EXPECT_EQ(pty.received(200ms), "") << "sent despite the signal";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Termination,
    testing::Values(
        TerminationCase{.name = "sigterm_in_the_wait", .signo = SIGTERM},
        TerminationCase{.name = "sigint_in_the_wait", .signo = SIGINT},
        TerminationCase{.name = "sighup_in_the_wait", .signo = SIGHUP},
        TerminationCase{.name = "sigterm_in_a_stalled_write",
                        .signo = SIGTERM,
                        .stalled = true},
        TerminationCase{.name = "sighup_ignored_by_the_parent",
                        .signo = SIGHUP,
                        .ignored = true},
        TerminationCase{.name = "sigterm_with_standard_output_stalled",
                        .signo = SIGTERM,
                        .stdout_stalled = true},
        TerminationCase{.name = "alarm_from_the_parent",
                        .signo = SIGALRM,
                        .stalled = true,
                        .from_alarm = true}),
    [](const auto &info) { return std::string{info.param.name}; });

struct EndingCase {
  const char *name;
  int signo;
};
void PrintTo(const EndingCase &c, std::ostream *os) { *os << c.name; }

class EndingSignal : public HeldRun,
                     public testing::WithParamInterface<EndingCase> {};

// Every signal whose default action ends the process (signal(7): Term and
// Core, and the real-time ones), sent by another process while the run
// waits with the line held: the run lets go of every claim and ends by that
// signal, and the next run finds the line free.
TEST_P(EndingSignal, LetsGoOfEveryClaimAndEndsByTheSignal) {
  const int signo = GetParam().signo;
  if (!sendable(signo)) {
    GTEST_SKIP() << "the emulator cannot carry " << ::strsignal(signo);
  }
  const auto outcome = signalled_in_the_wait(
      signo, {.extra_env = preloading(HELD_WAIT_PRELOAD)});
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(WIFSIGNALED(outcome->status)) << outcome->status << outcome->err;
  EXPECT_EQ(WTERMSIG(outcome->status), signo)
      << "ended by " << ::strsignal(WTERMSIG(outcome->status));
  EXPECT_EQ(outcome->out, "") << "went on after the signal";
  EXPECT_EQ(tool_stderr(outcome->err), "");
  EXPECT_EQ(pty_.received(), "") << "sent despite the signal";
  expect_let_go(pty_, locks_);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EndingSignal,
    testing::Values(
        EndingCase{"sigint", SIGINT}, EndingCase{"sigterm", SIGTERM},
        EndingCase{"sighup", SIGHUP}, EndingCase{"sigusr1", SIGUSR1},
        EndingCase{"sigusr2", SIGUSR2}, EndingCase{"sigxcpu", SIGXCPU},
        EndingCase{"sigvtalrm", SIGVTALRM}, EndingCase{"sigprof", SIGPROF},
        EndingCase{"sigio", SIGIO}, EndingCase{"sigsys", SIGSYS},
        EndingCase{"sigpwr", SIGPWR}, EndingCase{"sigstkflt", SIGSTKFLT},
        EndingCase{"sigrtmin", SIGRTMIN},
        EndingCase{"sigrtmin_2", SIGRTMIN + 2},
        EndingCase{"sigrtmax", SIGRTMAX}, EndingCase{"sigquit", SIGQUIT},
        EndingCase{"sigabrt", SIGABRT}, EndingCase{"sigtrap", SIGTRAP},
        EndingCase{"sigalrm", SIGALRM},
        // Sent, not raised by a write past the file size limit
        // or a fault of the run's: as any other termination.
        EndingCase{"sigxfsz", SIGXFSZ}, EndingCase{"sigsegv_sent", SIGSEGV},
        EndingCase{"sigbus_sent", SIGBUS}, EndingCase{"sigill_sent", SIGILL},
        EndingCase{"sigfpe_sent", SIGFPE},
        // The number the run's own ticks use, from another
        // process.
        EndingCase{"sigrtmin_1", SIGRTMIN + 1}),
    [](const auto &info) { return std::string{info.param.name}; });

// Whether memory comes back once the unwinding has freed some: then only
// the allocation that failed fails.
class OutOfMemory : public HeldRun, public testing::WithParamInterface<bool> {};

// Memory runs out (std::bad_alloc) while the run holds the line: the run
// fails as on any failure, exit status 1 and the stamped failure line, once
// the line and every claim on it are let go; where not even the failure
// line can be made, its text alone. Memory fails from line 3 on; SIGWINCH,
// which the interrupt preload catches and which ends no run, ends the held
// wait, and the allocation for line 4 fails.
TEST_P(OutOfMemory, LetsGoOfEveryClaimAndFails) {
  auto env =
      preloading({HELD_WAIT_PRELOAD, INTERRUPT_PRELOAD, ALLOC_FAILURE_PRELOAD});
  env.push_back("MIROLET_ALLOC_FAIL_AT_TEXT=waiting 1 second");
  const bool comes_back = GetParam();
  if (comes_back) {
    env.push_back("MIROLET_ALLOC_FAILURES=1");
  }
  const auto outcome = signalled_in_the_wait(SIGWINCH, {.extra_env = env});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(exit_code(outcome->status), 1) << outcome->status << outcome->err;
  EXPECT_EQ(outcome->out, "");
  if (comes_back) {
    expect_stamped(outcome->err, "cannot allocate memory");
  } else {
    EXPECT_EQ(outcome->err, "cannot allocate memory\n");
  }
  EXPECT_EQ(pty_.received(), "") << "sent without memory for line 4";
  expect_let_go(pty_, locks_);
}

INSTANTIATE_TEST_SUITE_P(Allocations, OutOfMemory, testing::Bool(),
                         [](const auto &info) {
                           return info.param ? "once" : "from_then_on";
                         });

// A file size limit too small for a lock file (ulimit -f 0): the write of
// the file raises no SIGXFSZ to end the run, its temporary file is removed
// and the name is left unclaimed, as in a full lock directory; the flock
// and exclusive mode still hold the line, and the run sends once SIGWINCH
// (caught by the interrupt preload) ends the held wait.
using FileSizeLimit = HeldRun;

TEST_F(FileSizeLimit, LeavesTheNameUnclaimedAndTheRunSends) {
  const auto outcome = signalled_in_the_wait(
      SIGWINCH,
      {.max_file_size = 0,
       .extra_env = preloading({HELD_WAIT_PRELOAD, INTERRUPT_PRELOAD})},
      {});
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(WIFEXITED(outcome->status))
      << "ended by " << ::strsignal(WTERMSIG(outcome->status));
  EXPECT_EQ(exit_code(outcome->status), 0) << outcome->err;
  EXPECT_EQ(outcome->err, "");
  EXPECT_EQ(outcome->out, std::string{line4} + "\n" + line5 + "\n");
  EXPECT_EQ(pty_.received(1s), "h");
  expect_let_go(pty_, locks_);
}

// A signal that does not end the process, caught by a handler of the
// preload's, every 100 ms all through the wait: a wait restarted in full
// after each one would never end while they keep coming, and one cut short
// would end before its second. Neither depends on how promptly the test
// runs.
TEST(Run, SignalsNeitherShortenNorRestartTheWait) {
  Pty pty;
  Child child{
      {.args = {pty.path, "s"}, .extra_env = preloading(INTERRUPT_PRELOAD)}};
  ASSERT_NO_FATAL_FAILURE(expect_waiting(child, pty.path, "s"));
  const auto waiting_seen = Clock::now();
  std::optional<std::string> next;
  while (!next && Clock::now() - waiting_seen < 30s) {
    ASSERT_EQ(::kill(child.pid(), SIGWINCH), 0);
    next = child.next_line(100ms);
  }
  EXPECT_EQ(next, line4) << "the wait went on while signals kept coming";
  EXPECT_GE(Clock::now() - child.started(), 1s);

  const Outcome outcome = child.finish();
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(pty.received(1s), "s");
}

// The signals the kernel has for the process and has not yet delivered
// (ShdPnd in /proc/PID/status), as a mask of bit signo - 1.
std::uint64_t pending_signals(pid_t pid) {
  std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:")) {
      return std::stoull(line.substr(7), nullptr, 16);
    }
  }
  ADD_FAILURE() << "no ShdPnd for " << pid;
  return 0;
}

struct TwoSignalsCase {
  const char *name;
  // In --wait's retries on a held line; else in the one-second wait.
  bool waiting_for_the_line;
};
void PrintTo(const TwoSignalsCase &c, std::ostream *os) { *os << c.name; }

class TwoSignals : public testing::TestWithParam<TwoSignalsCase> {};

// SIGINT and SIGTERM arriving together (a user's Ctrl-C as systemd stops
// the unit): both are caught while the line is held, and the run ends by
// the first, SIGINT, which the kernel delivers first of two pending (the
// lower number), so the caller sees 130, not 143. The run is stopped while
// both are sent, so that both are pending when it goes on.
TEST_P(TwoSignals, TheFirstEndsTheRun) {
  Pty pty;
  Fd holder;
  Options options;
  if (GetParam().waiting_for_the_line) {
    holder = Fd{::open(pty.path.c_str(), O_RDWR | O_NOCTTY)};
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    options.args = {"--wait", "86400", pty.path, "2"};
  } else {
    options.args = {pty.path, "2"};
    options.extra_env = preloading(HELD_WAIT_PRELOAD);
  }
  const OpenWatch watch{pty.path};
  Child child{options};
  if (GetParam().waiting_for_the_line) {
    EXPECT_EQ(child.next_line(), line1(pty.path, "2"));
    ASSERT_TRUE(watch.seen(30s)) << "the run never tried the line";
  } else {
    ASSERT_NO_FATAL_FAILURE(expect_waiting(child, pty.path, "2"));
  }

  ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
  const auto deadline = Clock::now() + 30s;
  int status = 0;
  while (::waitpid(child.pid(), &status, WNOHANG | WUNTRACED) == 0 &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(WIFSTOPPED(status)) << "not stopped: " << status;
  ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  const std::uint64_t both =
      (std::uint64_t{1} << (SIGINT - 1)) | (std::uint64_t{1} << (SIGTERM - 1));
  EXPECT_EQ(pending_signals(child.pid()) & both, both);
  ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);

  const Outcome outcome = child.finish();
  ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.status << outcome.err;
  EXPECT_EQ(WTERMSIG(outcome.status), SIGINT)
      << "ended by " << ::strsignal(WTERMSIG(outcome.status));
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(tool_stderr(outcome.err), "");
  (void)holder.close();
  EXPECT_EQ(pty.received(), "") << "sent despite the signals";
  EXPECT_FALSE(locked(pty.path)) << "the lock outlived the run";
}

INSTANTIATE_TEST_SUITE_P(
    Phases, TwoSignals,
    testing::Values(TwoSignalsCase{"in_the_wait", false},
                    TwoSignalsCase{"waiting_for_the_line", true}),
    [](const auto &info) { return std::string{info.param.name}; });

// A termination that lands right after open(2): the open stands, but
// nothing follows it; one that lands as line 4 is written: no byte.
struct StopCase {
  const char *name;
  bool at_open;
};
void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class StopAt : public testing::TestWithParam<StopCase> {};

TEST_P(StopAt, EndsTheRunWithNothingMoreDoneToTheLine) {
  Pty pty;
  auto env = preloading(RACE_PRELOAD);
  env.push_back(GetParam().at_open
                    ? "MIROLET_STOP_AT_OPEN=" + pty.path
                    : std::string{"MIROLET_STOP_AT_TEXT="} + "sending data");
  const auto file = run_lock_file(pty);
  const termios before = pty.attributes();
  const Outcome outcome = run({.args = {pty.path, "z"}, .extra_env = env});
  ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.status << outcome.err;
  EXPECT_EQ(WTERMSIG(outcome.status), SIGTERM);
  EXPECT_EQ(outcome.err, "");
  if (GetParam().at_open) {
    EXPECT_EQ(outcome.out, line1(pty.path, "z") + "\n");
    EXPECT_TRUE(same_attributes(pty.attributes(), before))
        << "configured a line it was told to leave";
  }
  EXPECT_FALSE(locked(pty.path));
  EXPECT_TRUE(others_can_open(pty.path));
  if (file) {
    EXPECT_FALSE(std::filesystem::exists(*file));
  }
  EXPECT_EQ(pty.received(1s), "") << "sent despite the signal";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopAt,
    testing::Values(StopCase{"right_after_open", true},
                    StopCase{"as_line_4_is_written", false}),
    [](const auto &info) { return std::string{info.param.name}; });

} // namespace
