#pragma once

#include <chrono>
#include <expected>
#include <signal.h>
#include <time.h>

// What may cut the run's blocking calls short while the line is open, and
// whether a call that was cut short resumes.
namespace mirolet {

// The meaning of a signal that interrupted a blocking call.
enum class Interruption {
  resume,     // unrelated, or early: carry on where the call left off
  timed_out,  // the deadline has passed
  terminated, // a signal whose default action ends the process arrived:
              // stop and let go of the line
};

// While armed, every signal whose default action ends the process (the
// Term and Core actions of signal(7), and all real-time signals) is caught
// instead of ending it at once, so that the line can be released before
// the process ends by the same signal. Left out: SIGKILL and SIGSTOP, which
// cannot be caught, and SIGPIPE, which the run rules itself. A signal the
// parent set to be ignored stays ignored, and one it blocked stays blocked.
// SIGSEGV, SIGBUS, SIGILL and SIGFPE count only when another process sent
// them: raised by a fault of this process's own, they meet the disposition
// arm() found, with nothing done first, as nothing in a process that has
// faulted can be trusted to let go of the line (its lock files then stay,
// as after SIGKILL, for the next run to judge by the PID they name).
// A deadline, once set, interrupts blocking calls when it passes and then
// every 50 ms, so that an expiry landing just before a call starts still
// reaches it. A caught termination signal starts the same ticks at once,
// for the same reason. The ticks are a real-time signal of the watchdog's
// own (SIGRTMIN + 1), unblocked while armed whatever mask the process
// inherited; the same signal sent by another process is a termination.
//
// The handlers are process-wide: at most one Watchdog is armed at a time.
class Watchdog {
public:
  // Installs the handlers and creates the timer (CLOCK_MONOTONIC).
  // Gives the errno of the step that failed; every disposition and the
  // signal mask are as they were then.
  [[nodiscard]] static std::expected<Watchdog, int> arm();

  Watchdog(Watchdog &&other) noexcept;
  Watchdog &operator=(Watchdog &&) = delete;
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;
  // Disarms, dropping any caught signal; see disarm().
  ~Watchdog();

  // The deadline becomes `bound` from now, replacing any earlier one. Does
  // nothing once a termination signal has been caught: its ticks go on.
  void set_deadline(std::chrono::milliseconds bound);

  // What an interruption means right now; termination wins over the
  // deadline.
  [[nodiscard]] Interruption check() const;

  // Deletes the timer, discards a tick still pending and puts back every
  // disposition and the tick's place in the mask as arm() found them. Gives the
  // termination signal caught while armed, or 0; the caller ends the process by
  // it (end_by_signal) once it has let go of the line. Disarming twice does
  // nothing.
  int disarm();

private:
  Watchdog() = default;

  bool armed_ = false;
  timespec deadline_{};
  bool has_deadline_ = false;
  bool tick_was_blocked_ = false;
};

// Ends the process by signo with its default action, so that the caller
// sees the usual status (128 + signo as a shell shows it: 130 for SIGINT,
// 143 for SIGTERM, 138 for SIGUSR1).
[[noreturn]] void end_by_signal(int signo);

} // namespace mirolet
