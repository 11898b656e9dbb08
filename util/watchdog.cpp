#include "util/watchdog.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <unistd.h>
#include <utility>

namespace mirolet {
namespace {

// The standard signals whose default action leaves the process alive
// (signal(7): Ign, Stop, Cont), and those the watchdog must not take:
// SIGKILL and SIGSTOP cannot be caught, SIGPIPE has the run's own rule.
// Every other signal, a real-time one included, would end the process.
// Counting the harmless ones rather than the deadly ones leaves none out
// on an architecture with a signal of its own (SIGEMT, SIGLOST).
constexpr std::array not_taken{SIGCHLD, SIGCONT, SIGSTOP,  SIGTSTP, SIGTTIN,
                               SIGTTOU, SIGURG,  SIGWINCH, SIGKILL, SIGPIPE};

// Raised by the processor for an instruction of this process's own: then
// the instruction runs again once the handler returns, and faults again.
constexpr std::array faults{SIGSEGV, SIGBUS, SIGILL, SIGFPE};

constexpr long tick_ns = 50'000'000;

// The timer's own signal. A real-time one that no caller has reason to
// use: SIGALRM keeps the meaning the caller gave it, and a mask the caller
// passed on for its own signals cannot silence the ticks.
int tick_signal() { return SIGRTMIN + 1; }

template <std::size_t n>
bool among(const std::array<int, n> &signals, int signo) {
  for (const int each : signals) {
    if (each == signo) {
      return true;
    }
  }
  return false;
}

// The kernel's first real-time signal. Those from it up to SIGRTMIN are the
// C library's own (for its threads), which it keeps from every caller.
constexpr int kernel_real_time = 32;

// Whether the watchdog takes signo while armed.
bool taken(int signo) {
  if (signo >= kernel_real_time && signo < SIGRTMIN) {
    return false;
  }
  return !among(not_taken, signo);
}

// Handler state: only what a handler must reach. Written before the
// handlers are installed, read by them afterwards.
volatile std::sig_atomic_t caught_signal = 0;
timer_t timer{};
// What arm() found for each signal it replaced, for a fault to meet.
std::array<struct sigaction, NSIG> found{};
std::array<bool, NSIG> replaced{};

// Sent by a process (kill, sigqueue, raise, abort) rather than raised by
// the kernel for something this process did.
bool sent(const siginfo_t *info) { return info->si_code <= 0; }

void terminate_soon(int signo) {
  const int saved_errno = errno;
  if (caught_signal == 0) {
    caught_signal = signo;
  }
  // Had the signal landed between the run's last look and the start of a
  // blocking call, that call would not notice it: the ticks make sure it
  // does.
  const itimerspec ticks{{0, tick_ns}, {0, 1}};
  (void)::timer_settime(timer, 0, &ticks, nullptr);
  errno = saved_errno;
}

extern "C" void on_tick(int signo, siginfo_t *info, void * /*context*/) {
  // Only the timer's own expiries are ticks; the same signal from another
  // process is a termination like any real-time one, unless the parent
  // ignored it.
  if (info->si_code != SI_TIMER &&
      found[static_cast<std::size_t>(signo)].sa_handler != SIG_IGN) {
    terminate_soon(signo);
  }
}

extern "C" void on_termination(int signo, siginfo_t *info, void * /*context*/) {
  if (among(faults, signo) && !sent(info)) {
    // Nothing but this one call, which is async-signal-safe: the faulting
    // instruction runs again and meets what the process had before, the
    // default action (a core dump) or a sanitizer's report.
    (void)::sigaction(signo, &found[static_cast<std::size_t>(signo)], nullptr);
    return;
  }
  // abort() raises SIGABRT once more with its default action after this
  // returns: the process ends there, as it would have without the watchdog.
  terminate_soon(signo);
}

// Every signal the handlers take, so that none interrupts another handler
// or the rewrite of the timer.
sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo = 1; signo <= SIGRTMAX; ++signo) {
    if (taken(signo)) {
      sigaddset(&set, signo);
    }
  }
  return set;
}

bool reached(const timespec &deadline) {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

} // namespace

std::expected<Watchdog, int> Watchdog::arm() {
  Watchdog watchdog;
  caught_signal = 0;
  replaced.fill(false);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = tick_signal();
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
    return std::unexpected(errno);
  }
  // No SA_RESTART anywhere: the interruption must reach the blocking call.
  const sigset_t all_taken = termination_set();
  struct sigaction tick {};
  tick.sa_sigaction = on_tick;
  tick.sa_flags = SA_SIGINFO;
  tick.sa_mask = all_taken;
  const auto tick_index = static_cast<std::size_t>(tick_signal());
  if (::sigaction(tick_signal(), &tick, &found[tick_index]) != 0) {
    const int err = errno;
    (void)::timer_delete(timer);
    return std::unexpected(err);
  }
  watchdog.armed_ = true;
  // Only the tick is unblocked: what else the caller blocked stays blocked.
  sigset_t tick_only;
  sigemptyset(&tick_only);
  sigaddset(&tick_only, tick_signal());
  sigset_t previous;
  if (::sigprocmask(SIG_UNBLOCK, &tick_only, &previous) != 0) {
    const int err = errno;
    (void)watchdog.disarm();
    return std::unexpected(err);
  }
  watchdog.tick_was_blocked_ = sigismember(&previous, tick_signal()) == 1;

  // SA_ONSTACK for a fault that is a stack overflow, should a sanitizer
  // have set up a stack of its own for its report.
  struct sigaction stop {};
  stop.sa_sigaction = on_termination;
  stop.sa_flags = SA_SIGINFO | SA_ONSTACK;
  stop.sa_mask = all_taken;
  for (int signo = 1; signo <= SIGRTMAX; ++signo) {
    if (!taken(signo) || signo == tick_signal()) {
      continue;
    }
    const auto index = static_cast<std::size_t>(signo);
    struct sigaction current {};
    if (::sigaction(signo, nullptr, &current) != 0) {
      const int err = errno;
      (void)watchdog.disarm();
      return std::unexpected(err);
    }
    // nohup and friends ignore SIGHUP on purpose.
    if (current.sa_handler == SIG_IGN) {
      continue;
    }
    // Kept before the handler goes in, for a fault that comes at once.
    found[index] = current;
    if (::sigaction(signo, &stop, nullptr) != 0) {
      const int err = errno;
      (void)watchdog.disarm();
      return std::unexpected(err);
    }
    replaced[index] = true;
  }
  return watchdog;
}

Watchdog::Watchdog(Watchdog &&other) noexcept
    : armed_(std::exchange(other.armed_, false)), deadline_(other.deadline_),
      has_deadline_(other.has_deadline_),
      tick_was_blocked_(other.tick_was_blocked_) {}

Watchdog::~Watchdog() { (void)disarm(); }

void Watchdog::set_deadline(std::chrono::milliseconds bound) {
  // A termination handler running between the look at caught_signal and
  // the timer_settime below would have its ticks overwritten.
  const sigset_t block = termination_set();
  sigset_t previous;
  (void)::sigprocmask(SIG_BLOCK, &block, &previous);
  if (caught_signal == 0) {
    (void)::clock_gettime(CLOCK_MONOTONIC, &deadline_);
    const auto ns = std::chrono::nanoseconds{bound}.count();
    deadline_.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    deadline_.tv_nsec += static_cast<long>(ns % 1'000'000'000);
    if (deadline_.tv_nsec >= 1'000'000'000) {
      deadline_.tv_sec += 1;
      deadline_.tv_nsec -= 1'000'000'000;
    }
    has_deadline_ = true;
    const itimerspec at{{0, tick_ns}, deadline_};
    (void)::timer_settime(timer, TIMER_ABSTIME, &at, nullptr);
  }
  (void)::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

Interruption Watchdog::check() const {
  if (caught_signal != 0) {
    return Interruption::terminated;
  }
  if (has_deadline_ && reached(deadline_)) {
    return Interruption::timed_out;
  }
  return Interruption::resume;
}

int Watchdog::disarm() {
  if (!armed_) {
    return 0;
  }
  armed_ = false;
  // The termination handlers go first, so that none can re-arm the timer
  // once it is deleted.
  for (int signo = 1; signo <= SIGRTMAX; ++signo) {
    const auto index = static_cast<std::size_t>(signo);
    if (replaced[index]) {
      replaced[index] = false;
      (void)::sigaction(signo, &found[index], nullptr);
    }
  }
  (void)::timer_delete(timer);
  // A tick already queued survives its timer; setting the tick signal to be
  // ignored discards it before the caller's disposition comes back, whose
  // default would end the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(tick_signal(), &ignore, nullptr);
  (void)::sigaction(tick_signal(),
                    &found[static_cast<std::size_t>(tick_signal())], nullptr);
  if (tick_was_blocked_) {
    sigset_t tick_only;
    sigemptyset(&tick_only);
    sigaddset(&tick_only, tick_signal());
    (void)::sigprocmask(SIG_BLOCK, &tick_only, nullptr);
  }
  const int caught = caught_signal;
  caught_signal = 0;
  return caught;
}

void end_by_signal(int signo) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  (void)::sigaction(signo, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  (void)::raise(signo);
  // The default action of every termination signal ends the process; the
  // shell's own encoding is the next best thing should it ever not.
  ::_exit(128 + signo);
}

} // namespace mirolet
