// In-process checks of what may cut the run's blocking calls short.
#include "util/watchdog.hpp"

#include "sendable.hpp"
#include "util/fd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>

namespace mirolet {
namespace {

using namespace std::chrono_literals;

// The signal mask in force when the watchdog last set an absolute (deadline)
// time on its timer, seen by the timer_settime below.
std::optional<sigset_t> seen_while_setting;

} // namespace
} // namespace mirolet

// Stands in front of the C library's for this test program, which links the
// watchdog in: it notes the mask, then sets the timer as asked.
extern "C" int timer_settime(timer_t timer, int flags,
                             const struct itimerspec *value,
                             struct itimerspec *old) {
  if ((flags & TIMER_ABSTIME) != 0) {
    sigset_t now;
    if (::pthread_sigmask(SIG_BLOCK, nullptr, &now) == 0) {
      mirolet::seen_while_setting = now;
    }
  }
  using Real =
      int (*)(timer_t, int, const struct itimerspec *, struct itimerspec *);
  // Where time_t was widened on a 32-bit system, <time.h> names this
  // function __timer_settime64, and the next one by that name takes the
  // same 64-bit structures.
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
  constexpr const char *name = "__timer_settime64";
#else
  constexpr const char *name = "timer_settime";
#endif
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, name));
  return real(timer, flags, value, old);
}

namespace mirolet {
namespace {

// A read from an empty pipe blocks until a signal cuts it short.
struct EmptyPipe {
  EmptyPipe() {
    std::array<int, 2> ends{-1, -1};
    EXPECT_EQ(::pipe(ends.data()), 0);
    read_end = serial::Fd{ends[0]};
    write_end = serial::Fd{ends[1]};
  }
  // EINTR if a signal cut the read short, 0 if nothing did: then, so that
  // a fault cannot hang the suite, a byte written after 5 s ends it.
  int blocking_read() const {
    std::jthread rescue{[this](std::stop_token stop) {
      for (int i = 0; i < 500 && !stop.stop_requested(); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      if (!stop.stop_requested()) {
        const char byte = 0;
        (void)!::write(write_end.get(), &byte, 1);
      }
    }};
    char byte = 0;
    return ::read(read_end.get(), &byte, 1) < 0 ? errno : 0;
  }
  serial::Fd read_end;
  serial::Fd write_end;
};

void *handler_of(int signo) {
  struct sigaction current {};
  ::sigaction(signo, nullptr, &current);
  return reinterpret_cast<void *>(current.sa_handler);
}

TEST(Watchdog, AnExpiryBeforeTheBlockingCallStartsStillReachesIt) {
  auto watchdog = Watchdog::arm();
  ASSERT_TRUE(watchdog.has_value());
  watchdog->set_deadline(1ms);
  // The first expiry is spent here, outside any blocking call.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(watchdog->check(), Interruption::timed_out);
  const EmptyPipe pipe;
  EXPECT_EQ(pipe.blocking_read(), EINTR);
  EXPECT_EQ(watchdog->disarm(), 0);
}

TEST(Watchdog, ACaughtTerminationSignalInterruptsLaterCallsAndIsHandedBack) {
  auto watchdog = Watchdog::arm();
  ASSERT_TRUE(watchdog.has_value());
  EXPECT_EQ(watchdog->check(), Interruption::resume);
  // As if it landed just before a blocking call started: the process
  // lives on, and the call that follows still ends.
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(watchdog->check(), Interruption::terminated);
  const EmptyPipe pipe;
  EXPECT_EQ(pipe.blocking_read(), EINTR);
  // A later deadline must not silence the ticks.
  watchdog->set_deadline(1h);
  EXPECT_EQ(pipe.blocking_read(), EINTR);
  EXPECT_EQ(watchdog->disarm(), SIGTERM);
  EXPECT_EQ(handler_of(SIGTERM), reinterpret_cast<void *>(SIG_DFL));
}

// Of two termination signals, the one caught first is handed back,
// whichever comes second: the run ends by the signal that stopped it. Two
// that wait together (blocked, then let in at once) come lowest number
// first, SIGINT before SIGTERM, as they do for a run stopped while both
// were sent.
TEST(Watchdog, HandsBackTheFirstOfTwoTerminationSignals) {
  for (const auto &[first, second] :
       {std::pair{SIGINT, SIGTERM}, std::pair{SIGTERM, SIGINT},
        std::pair{SIGUSR2, SIGHUP}}) {
    SCOPED_TRACE(std::string{::strsignal(first)} + ", then " +
                 ::strsignal(second));
    auto watchdog = Watchdog::arm();
    ASSERT_TRUE(watchdog.has_value());
    ASSERT_EQ(::raise(first), 0);
    ASSERT_EQ(::raise(second), 0);
    EXPECT_EQ(watchdog->check(), Interruption::terminated);
    EXPECT_EQ(watchdog->disarm(), first);
  }
  auto watchdog = Watchdog::arm();
  ASSERT_TRUE(watchdog.has_value());
  sigset_t both;
  sigemptyset(&both);
  sigaddset(&both, SIGINT);
  sigaddset(&both, SIGTERM);
  sigset_t before;
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &both, &before), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(watchdog->check(), Interruption::resume);
  ASSERT_EQ(::sigprocmask(SIG_SETMASK, &before, nullptr), 0);
  EXPECT_EQ(watchdog->check(), Interruption::terminated);
  EXPECT_EQ(watchdog->disarm(), SIGINT);
}

sigset_t blocked_now() {
  sigset_t mask;
  sigemptyset(&mask);
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

sigset_t only(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signo : signals) {
    sigaddset(&set, signo);
  }
  return set;
}

TEST(Watchdog, KeepsIgnoredSignalsIgnoredAndPutsEverythingBack) {
  ::signal(SIGHUP, SIG_IGN);
  const int tick = SIGRTMIN + 1;
  {
    auto watchdog = Watchdog::arm();
    ASSERT_TRUE(watchdog.has_value());
    EXPECT_EQ(handler_of(SIGHUP), reinterpret_cast<void *>(SIG_IGN));
    EXPECT_NE(handler_of(SIGINT), reinterpret_cast<void *>(SIG_DFL));
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_EQ(watchdog->check(), Interruption::resume);
    // Holds the next tick back, so that it is still queued at the disarm.
    const sigset_t tick_only = only({tick});
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, &tick_only, nullptr), 0);
    watchdog->set_deadline(1ms);
    std::this_thread::sleep_for(20ms);
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, tick), 1) << "no tick held back";
  }
  // The tick still queued when the timer went must not reach the default
  // action of a real-time signal, which would end the process here.
  const sigset_t tick_only = only({tick});
  ASSERT_EQ(::sigprocmask(SIG_UNBLOCK, &tick_only, nullptr), 0);
  EXPECT_EQ(handler_of(tick), reinterpret_cast<void *>(SIG_DFL));
  EXPECT_EQ(handler_of(SIGALRM), reinterpret_cast<void *>(SIG_DFL));
  EXPECT_EQ(handler_of(SIGINT), reinterpret_cast<void *>(SIG_DFL));
  EXPECT_EQ(handler_of(SIGHUP), reinterpret_cast<void *>(SIG_IGN));
  ::signal(SIGHUP, SIG_DFL);
}

// A caller that waits for its own signals with sigwait or signalfd passes
// its mask on: the deadline must still cut the blocking call short, and
// nothing else the caller blocked may come through.
TEST(Watchdog, TicksThroughAnInheritedMaskAndUnblocksNothingElse) {
  const int tick = SIGRTMIN + 1;
  const sigset_t inherited = only({SIGALRM, SIGUSR2, tick});
  sigset_t before;
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &inherited, &before), 0);
  {
    auto watchdog = Watchdog::arm();
    ASSERT_TRUE(watchdog.has_value());
    const sigset_t armed = blocked_now();
    EXPECT_EQ(sigismember(&armed, tick), 0);
    EXPECT_EQ(sigismember(&armed, SIGALRM), 1);
    EXPECT_EQ(sigismember(&armed, SIGUSR2), 1);
    // Blocked by the caller, the caller's alarm waits for the caller.
    ASSERT_EQ(::raise(SIGALRM), 0);
    EXPECT_EQ(watchdog->check(), Interruption::resume);
    watchdog->set_deadline(1ms);
    const EmptyPipe pipe;
    EXPECT_EQ(pipe.blocking_read(), EINTR);
    EXPECT_EQ(watchdog->check(), Interruption::timed_out);
    EXPECT_EQ(watchdog->disarm(), 0);
  }
  const sigset_t after = blocked_now();
  EXPECT_EQ(sigismember(&after, tick), 1) << "the caller's mask not put back";
  // The alarm is the caller's to take, still pending.
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGALRM), 1);
  ::signal(SIGALRM, SIG_IGN);
  ::signal(SIGALRM, SIG_DFL);
  ASSERT_EQ(::sigprocmask(SIG_SETMASK, &before, nullptr), 0);
}

// With its default action, the caller's alarm would end the process with
// the line held: while armed it is a termination signal like SIGTERM.
TEST(Watchdog, TheCallersAlarmIsATerminationNotATick) {
  auto watchdog = Watchdog::arm();
  ASSERT_TRUE(watchdog.has_value());
  watchdog->set_deadline(1h);
  ASSERT_EQ(::raise(SIGALRM), 0);
  EXPECT_EQ(watchdog->check(), Interruption::terminated);
  const EmptyPipe pipe;
  EXPECT_EQ(pipe.blocking_read(), EINTR);
  EXPECT_EQ(watchdog->disarm(), SIGALRM);
  EXPECT_EQ(handler_of(SIGALRM), reinterpret_cast<void *>(SIG_DFL));
}

// What a signal means depends on what it is and on what the parent made of
// it: one the watchdog does not own, or one the parent ignores (nohup's
// SIGHUP), changes nothing; a termination signal stops the run.
struct SignalCase {
  const char *name;
  int signo;
  bool parent_ignores;
  Interruption meaning;
};
void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

class SignalMeaning : public testing::TestWithParam<SignalCase> {};

TEST_P(SignalMeaning, IsWhatTheRunMakesOfIt) {
  const SignalCase &c = GetParam();
  struct sigaction before {};
  ASSERT_EQ(::sigaction(c.signo, nullptr, &before), 0);
  struct sigaction set {};
  set.sa_handler = c.parent_ignores ? SIG_IGN : +[](int) {};
  sigemptyset(&set.sa_mask);
  ASSERT_EQ(::sigaction(c.signo, &set, nullptr), 0);
  {
    auto watchdog = Watchdog::arm();
    ASSERT_TRUE(watchdog.has_value());
    watchdog->set_deadline(1h);
    ASSERT_EQ(::raise(c.signo), 0);
    EXPECT_EQ(watchdog->check(), c.meaning);
    EXPECT_EQ(watchdog->disarm(),
              c.meaning == Interruption::terminated ? c.signo : 0);
  }
  ASSERT_EQ(::sigaction(c.signo, &before, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalMeaning,
    testing::Values(
        SignalCase{"unrelated", SIGWINCH, false, Interruption::resume},
        SignalCase{"user_signal", SIGUSR1, false, Interruption::terminated},
        SignalCase{"real_time", SIGRTMIN + 3, false, Interruption::terminated},
        SignalCase{"hangup_ignored_by_the_parent", SIGHUP, true,
                   Interruption::resume},
        SignalCase{"hangup", SIGHUP, false, Interruption::terminated},
        SignalCase{"terminate", SIGTERM, false, Interruption::terminated}),
    [](const auto &info) { return std::string{info.param.name}; });

// A termination handler that ran while set_deadline rewrites the timer
// would see its ticks overwritten by the deadline, and a blocking call then
// notice the signal only when the deadline passes: every termination
// signal must be held off across the rewrite.
TEST(Watchdog, HoldsTerminationSignalsWhileSettingTheDeadline) {
  auto watchdog = Watchdog::arm();
  ASSERT_TRUE(watchdog.has_value());
  seen_while_setting = {};
  watchdog->set_deadline(1h);
  ASSERT_TRUE(seen_while_setting.has_value()) << "the deadline was not set";
  for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGUSR1, SIGQUIT,
                          SIGXCPU, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX}) {
    if (!sendable(signo)) {
      continue;
    }
    EXPECT_EQ(sigismember(&*seen_while_setting, signo), 1)
        << ::strsignal(signo) << " could land mid-rewrite";
  }
  sigset_t now;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
  EXPECT_EQ(sigismember(&now, SIGTERM), 0) << "left blocked afterwards";
}

// What an armed watchdog makes of signo, in a child: with `raise`, the
// child raises it and exits 0 if the watchdog took it as a termination and
// handed it back with the disposition put back; without, it exits 1 if the
// watchdog left the disposition as it was (the default) while armed. Any
// other outcome is 2, or the child's death by the signal: not taken.
int armed_child_meets(int signo, bool raise) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(signo, SIG_DFL);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    auto watchdog = Watchdog::arm();
    if (!watchdog) {
      ::_exit(3);
    }
    if (!raise) {
      ::_exit(handler_of(signo) == reinterpret_cast<void *>(SIG_DFL) ? 1 : 2);
    }
    ::raise(signo);
    const bool terminated = watchdog->check() == Interruption::terminated;
    const int handed_back = watchdog->disarm();
    const bool put_back =
        handler_of(signo) == reinterpret_cast<void *>(SIG_DFL);
    ::_exit(terminated && handed_back == signo && put_back ? 0 : 2);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  return status;
}

// Every signal there is, against signal(7): those whose default action is
// Term or Core, real-time ones included, are terminations; those whose
// default ignores, stops or continues are left alone, and so is SIGPIPE,
// which the run rules itself. SIGKILL and SIGSTOP cannot be caught.
TEST(Watchdog, TakesEverySignalWhoseDefaultEndsTheProcess) {
  const std::array left_alone{SIGCHLD, SIGCONT, SIGURG,  SIGWINCH,
                              SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE};
  for (int signo = 1; signo <= SIGRTMAX; ++signo) {
    // The C library's own, kept from every caller.
    if ((signo >= 32 && signo < SIGRTMIN) || signo == SIGKILL ||
        signo == SIGSTOP || !sendable(signo)) {
      continue;
    }
    SCOPED_TRACE(std::to_string(signo) + " " + ::strsignal(signo));
    const bool alone = std::find(left_alone.begin(), left_alone.end(), signo) !=
                       left_alone.end();
    const int status = armed_child_meets(signo, !alone);
    ASSERT_TRUE(WIFEXITED(status))
        << "ended by " << ::strsignal(WTERMSIG(status));
    EXPECT_EQ(WEXITSTATUS(status), alone ? 1 : 0);
  }
}

// A fault of the process's own (here a write to a page it may not write)
// is no termination to put off: the faulting instruction must meet what the
// process had before the watchdog, the default action or a handler such as
// a sanitizer's, and not run again for ever. Forked, so that the fault ends
// only the child; bounded, so that a fault that repeats fails the test.
int fault_ends_armed_child(void (*before)(int)) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGSEGV, before);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    void *page =
        ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto watchdog = Watchdog::arm();
    if (page == MAP_FAILED || !watchdog) {
      ::_exit(3);
    }
    *static_cast<volatile char *>(page) = 1;
    ::_exit(4); // the fault did not end the child
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int status = -1;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the fault repeats for ever: killed";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return status;
}

TEST(Watchdog, AFaultOfItsOwnMeetsWhatTheProcessHadBefore) {
  const int by_default = fault_ends_armed_child(SIG_DFL);
  ASSERT_TRUE(WIFSIGNALED(by_default)) << by_default;
  EXPECT_EQ(WTERMSIG(by_default), SIGSEGV);

  const int by_handler = fault_ends_armed_child(+[](int) { ::_exit(42); });
  ASSERT_TRUE(WIFEXITED(by_handler)) << by_handler;
  EXPECT_EQ(WEXITSTATUS(by_handler), 42) << "the earlier handler never ran";
}

// SIGSEGV sent by another process (here the process itself, by raise) is
// a termination like any other.
TEST(Watchdog, AFaultSignalSentIsATermination) {
  for (const int signo : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
    SCOPED_TRACE(::strsignal(signo));
    const int status = armed_child_meets(signo, true);
    ASSERT_TRUE(WIFEXITED(status))
        << "ended by " << ::strsignal(WTERMSIG(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// The ticks' own signal from another process is a termination; the
// timer's own expiries are not (see the first test above).
TEST(Watchdog, TheTicksSignalSentByAProcessIsATermination) {
  auto watchdog = Watchdog::arm();
  ASSERT_TRUE(watchdog.has_value());
  ASSERT_EQ(::raise(SIGRTMIN + 1), 0);
  EXPECT_EQ(watchdog->check(), Interruption::terminated);
  EXPECT_EQ(watchdog->disarm(), SIGRTMIN + 1);
}

} // namespace
} // namespace mirolet
