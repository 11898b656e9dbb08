// mirolet: send one byte to a fan controller on a serial line.
#include "serial/failure.hpp"
#include "serial/line.hpp"
#include "serial/ports.hpp"
#include "tool/check.hpp"
#include "tool/cli.hpp"
#include "tool/render.hpp"
#include "util/clock.hpp"
#include "util/escape.hpp"
#include "util/output.hpp"
#include "util/watchdog.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <expected>
#include <fcntl.h>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// Text that cannot be written cannot be reported anywhere better than
// where it failed to go: dropped.
void put(int fd, std::string_view text, const mirolet::Stopped &stopped = {}) {
  (void)mirolet::write_text(fd, text, stopped);
}

// Every line for standard error goes out through here, marked as an error
// where standard error is the journal, so that `journalctl -p err` and
// alerts on priority see failures and usage errors alike.
void complain(mirolet::ErrorStream stderr_is, std::string_view text) {
  put(STDERR_FILENO, mirolet::error_text(text, stderr_is));
}

// The exit status of a command whose output is its result (--help, --list).
int answer(mirolet::ErrorStream stderr_is, std::string_view text) {
  if (const int err = mirolet::write_text(STDOUT_FILENO, text); err != 0) {
    complain(stderr_is, "mirolet: error writing to standard output: " +
                            serial::describe(err) + "\n");
    return 1;
  }
  return 0;
}

int list_devices(bool json, mirolet::ErrorStream stderr_is) {
  const std::vector<serial::Port> ports = serial::list_ports("/");
  if (json) {
    return answer(stderr_is, mirolet::list_json(ports));
  }
  std::string text;
  for (const serial::Port &port : ports) {
    text += mirolet::list_line(port);
    text += '\n';
  }
  if (text.empty()) {
    complain(stderr_is, "no serial devices found\n");
    return 0;
  }
  return answer(stderr_is, text);
}

// --check: what stands between this user and the line, found without
// opening it; exit 1 if anything does.
int check_device(const std::string &device, bool json,
                 mirolet::ErrorStream stderr_is) {
  const mirolet::CheckReport report = mirolet::examine(device);
  const int written = answer(stderr_is, json ? mirolet::check_json(report)
                                             : mirolet::check_text(report));
  return written != 0 ? written : mirolet::check_status(report);
}

// One progress line, visible before the step it announces begins. Once
// stopped() says so, nothing more is written: a reader that stalls must
// not hold the run, and the line with it, after a termination signal.
void progress(std::string_view text, const mirolet::Stopped &stopped = {}) {
  std::string line{"mirolet :: "};
  line += text;
  line += '\n';
  put(STDOUT_FILENO, line, stopped);
}

// SIGPIPE as the parent left it. Once the run is under way, a reader of
// standard output that leaves must not cost the controller its byte.
class Sigpipe {
public:
  Sigpipe() { (void)::sigaction(SIGPIPE, nullptr, &initial_); }

  // From now on a write to a pipe without a reader fails with EPIPE, and
  // the line is dropped, instead of the process ending.
  void ignore() const {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)::sigaction(SIGPIPE, &ignore, nullptr);
  }

  // The parent's choice again: the failure line is the run's last act, and
  // a broken standard error ends the run there as it would any program.
  void restore() const { (void)::sigaction(SIGPIPE, &initial_, nullptr); }

private:
  struct sigaction initial_ {};
};

int fail(const Sigpipe &sigpipe, mirolet::ErrorStream stderr_is,
         const serial::Failure &failure) {
  sigpipe.restore();
  std::string line = mirolet::local_stamp(std::time(nullptr));
  line += ' ';
  line += serial::render(failure);
  line += '\n';
  complain(stderr_is, line);
  return 1;
}

// Memory ran out: the failure line as for any failure, or, where not even
// that can be made, its text alone.
int out_of_memory(const Sigpipe &sigpipe, mirolet::ErrorStream stderr_is) {
  try {
    return fail(sigpipe, stderr_is, serial::system_failure(ENOMEM));
  } catch (const std::bad_alloc &) {
    sigpipe.restore();
    put(STDERR_FILENO, stderr_is == mirolet::ErrorStream::journal
                           ? "<3>cannot allocate memory\n"
                           : "cannot allocate memory\n");
    return 1;
  }
}

// Started with 0, 1 or 2 closed, the device would be opened onto one of them
// and the progress lines sent to the controller. Park /dev/null on those,
// and only those: with all three open, /dev/null need not even exist.
// Gives 0 or the errno of the failed open.
int open_null_on_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) {
      continue;
    }
    // The lowest free number is fd itself, as every lower one is open.
    if (::open("/dev/null", O_RDWR) < 0) {
      return errno;
    }
  }
  return 0;
}

// Puts back the signal dispositions; if a termination signal came while the
// watchdog was armed, ends the process by it now.
void disarm_or_end_by_signal(mirolet::Watchdog &watchdog) {
  if (const int signo = watchdog.disarm(); signo != 0) {
    mirolet::end_by_signal(signo);
  }
}

// Lets go of the line without waiting for the driver to send what is still
// queued, then ends the process by the termination signal that was caught.
[[noreturn]] void release_and_end_by_signal(serial::Line &line,
                                            mirolet::Watchdog &watchdog) {
  line.discard_output();
  (void)line.close();
  mirolet::end_by_signal(watchdog.disarm());
}

// How long the byte has to leave, from the sending line on.
constexpr std::chrono::seconds send_bound{5};

// Why the drain failed when the bound passed, whichever noticed it: the
// watchdog's alarm in the middle of a call, or the line between two looks
// at the transmitter.
serial::Cause timed_out() {
  return serial::Cause{
      "timed out after " + std::to_string(send_bound.count()) + " s", 0};
}

// The write and the drain; stops at the first failure. The byte counts as
// sent once the line has seen it leave the transmitter, or once the drain
// returned on a line whose driver cannot tell more.
std::expected<void, serial::Failure>
transmit(serial::Line &line, std::byte byte,
         const serial::Interrupted &interrupted,
         std::chrono::steady_clock::time_point until) {
  const std::array buffer{byte};
  const auto written = line.write(buffer, interrupted);
  if (!written) {
    return std::unexpected(written.error());
  }
  if (*written == 0) {
    return std::unexpected(serial::Failure{
        serial::Kind::write_failed, serial::Cause{"no data written", 0}});
  }
  const auto drained = line.drain(interrupted, until);
  if (!drained) {
    return std::unexpected(drained.error());
  }
  if (*drained == serial::Drained::timed_out) {
    return std::unexpected(
        serial::Failure{serial::Kind::drain_failed, timed_out()});
  }
  return {};
}

// Lines 1 to 5 around the open, the wait, the byte and the close; gives
// the exit status, or ends the process by a termination signal once the
// line is let go.
int run(const mirolet::Arguments &arguments, const Sigpipe &sigpipe,
        mirolet::ErrorStream stderr_is) {
  const std::string &device = arguments.device;
  const std::string_view data = arguments.data;

  // Shown, not copied: an argument with a newline or an escape sequence
  // would forge a progress line or drive the reader's terminal.
  progress("connecting to " +
           serial::escaped(device, serial::Escaping::terminal) + " with " +
           serial::escaped(data, serial::Escaping::terminal));
  sigpipe.ignore();

  const timespec started = mirolet::monotonic_now();
  // Counted from here, so that line 2 tells how long the connection took,
  // waiting included.
  const auto give_up_at = std::chrono::steady_clock::now() + arguments.wait;
  auto watchdog = mirolet::Watchdog::arm();
  if (!watchdog) {
    return fail(
        sigpipe, stderr_is,
        serial::Failure{serial::Kind::system,
                        serial::Cause{"error setting up signal handling",
                                      watchdog.error()}});
  }
  const mirolet::Stopped terminated = [&watchdog] {
    return watchdog->check() == mirolet::Interruption::terminated;
  };
  auto line = serial::open_waiting(device, give_up_at, terminated);
  if (!line) {
    disarm_or_end_by_signal(*watchdog);
    return fail(sigpipe, stderr_is, line.error());
  }
  if (terminated()) {
    release_and_end_by_signal(*line, *watchdog);
  }
  const std::int64_t elapsed =
      mirolet::elapsed_millis(started, mirolet::monotonic_now());
  progress("took " + std::to_string(elapsed) +
               " ms to establish connection to fan controller.",
           terminated);

  progress("waiting 1 second to ensure fan controller is ready.", terminated);
  if (!mirolet::sleep_one_second([&] { return !terminated(); })) {
    release_and_end_by_signal(*line, *watchdog);
  }

  progress("sending data to fan controller", terminated);
  // A controller that never takes the byte (a stalled USB device, output
  // held by flow control) would otherwise hold the run, and its claim on
  // the line, for ever.
  watchdog->set_deadline(send_bound);
  const auto send_until = std::chrono::steady_clock::now() + send_bound;
  const serial::Interrupted interrupted =
      [&watchdog]() -> std::optional<serial::Cause> {
    switch (watchdog->check()) {
    case mirolet::Interruption::resume:
      return std::nullopt;
    case mirolet::Interruption::timed_out:
      return timed_out();
    case mirolet::Interruption::terminated:
      break;
    }
    // Never shown: the run ends by the signal.
    return serial::Cause{"interrupted", 0};
  };
  const auto sent = transmit(*line, static_cast<std::byte>(data.front()),
                             interrupted, send_until);
  if (terminated()) {
    release_and_end_by_signal(*line, *watchdog);
  }
  if (!sent) {
    // What was not transmitted will not be: USB serial drivers would
    // otherwise wait up to 30 s in the close for it.
    line->discard_output();
  }
  // The close gets one more second: a driver may wait there for output it
  // cannot send, and only an interruption cuts that short.
  watchdog->set_deadline(std::chrono::seconds{1});
  const auto closed = line->close();
  disarm_or_end_by_signal(*watchdog);
  if (!sent) {
    return fail(sigpipe, stderr_is, sent.error());
  }
  if (!closed) {
    return fail(sigpipe, stderr_is, closed.error());
  }
  progress("sent all data in buffer and closed all streams.");
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  const Sigpipe sigpipe;
  // Asked once, before anything is opened onto a closed descriptor 2.
  const mirolet::ErrorStream stderr_is =
      mirolet::error_stream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
  if (const int err = open_null_on_closed_standard_descriptors(); err != 0) {
    return fail(sigpipe, stderr_is,
                serial::Failure{serial::Kind::system,
                                serial::Cause{"error opening /dev/null", err}});
  }
  const mirolet::Arguments arguments = mirolet::parse(
      std::span<char *const>(argv, static_cast<std::size_t>(argc)));
  switch (arguments.action) {
  case mirolet::Action::help:
    return answer(stderr_is, mirolet::help_text());
  case mirolet::Action::version:
    return answer(stderr_is, "mirolet " MIROLET_VERSION "\n");
  case mirolet::Action::list:
    return list_devices(arguments.json, stderr_is);
  case mirolet::Action::check:
    return check_device(arguments.device, arguments.json, stderr_is);
  case mirolet::Action::bad_usage:
    complain(stderr_is, mirolet::usage_error(arguments.problem));
    return 2;
  case mirolet::Action::run:
    break;
  }
  // Caught here so that whatever the run throws unwinds it first: the line,
  // its claim and its lock files go with their owners' destructors before
  // the process ends, never left to std::terminate.
  try {
    return run(arguments, sigpipe, stderr_is);
  } catch (const std::bad_alloc &) {
    return out_of_memory(sigpipe, stderr_is);
  }
}
