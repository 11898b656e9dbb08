#include "watchdog.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <unistd.h>
#include <utility>

namespace mirolet {
namespace {

// SIGALRM among them: a caller's alarm() outlives the exec, and with its
// default action it would end the run while the line is held.
constexpr std::array terminations{SIGINT, SIGTERM, SIGHUP, SIGALRM};
constexpr long tick_ns = 50'000'000;

// The timer's own signal. A real-time one that no caller has reason to
// use: SIGALRM keeps the meaning the caller gave it, and a mask the caller
// passed on for its own signals cannot silence the ticks.
int tick_signal() { return SIGRTMIN + 1; }

// Handler state: only what a handler must reach. Written before the
// handlers are installed, read by them afterwards.
volatile std::sig_atomic_t caught_signal = 0;
timer_t timer{};

extern "C" void on_tick(int /*signo*/) {}

extern "C" void on_termination(int signo) {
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

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signo : terminations) {
    sigaddset(&set, signo);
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
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = tick_signal();
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
    return std::unexpected(errno);
  }
  // No SA_RESTART anywhere: the interruption must reach the blocking call.
  struct sigaction tick {};
  tick.sa_handler = on_tick;
  sigemptyset(&tick.sa_mask);
  if (::sigaction(tick_signal(), &tick, &watchdog.saved_tick_) != 0) {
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

  struct sigaction stop {};
  stop.sa_handler = on_termination;
  sigemptyset(&stop.sa_mask);
  for (std::size_t i = 0; i < terminations.size(); ++i) {
    struct sigaction current {};
    if (::sigaction(terminations[i], nullptr, &current) != 0) {
      const int err = errno;
      (void)watchdog.disarm();
      return std::unexpected(err);
    }
    // nohup and friends ignore SIGHUP on purpose.
    if (current.sa_handler == SIG_IGN) {
      continue;
    }
    if (::sigaction(terminations[i], &stop, &watchdog.saved_[i]) != 0) {
      const int err = errno;
      (void)watchdog.disarm();
      return std::unexpected(err);
    }
    watchdog.replaced_[i] = true;
  }
  return watchdog;
}

Watchdog::Watchdog(Watchdog &&other) noexcept
    : armed_(std::exchange(other.armed_, false)), deadline_(other.deadline_),
      has_deadline_(other.has_deadline_), saved_tick_(other.saved_tick_),
      tick_was_blocked_(other.tick_was_blocked_), saved_(other.saved_),
      replaced_(other.replaced_) {}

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
  for (std::size_t i = 0; i < terminations.size(); ++i) {
    if (replaced_[i]) {
      (void)::sigaction(terminations[i], &saved_[i], nullptr);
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
  (void)::sigaction(tick_signal(), &saved_tick_, nullptr);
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
