// mirolet: send one byte to a fan controller on a serial line.
#include "clock.hpp"
#include "serial/failure.hpp"
#include "serial/line.hpp"
#include "watchdog.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <expected>
#include <fcntl.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr std::string_view usage_text =
    "usage: mirolet DEVICE DATA\n"
    "Send the first byte of DATA to the fan controller on the serial device\n"
    "DEVICE (115200 baud, 8N1, raw) after a one-second wait, and wait until\n"
    "it has been transmitted, for at most 5 seconds.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "The line is held alone: a device that another run, picocom, tio or\n"
    "pyserial holds (flock), or that is in exclusive mode (TIOCEXCL), is\n"
    "reported \"Serial port busy\" and left untouched. SIGINT, SIGTERM and\n"
    "SIGHUP release the line before the run ends by them; a stdout reader\n"
    "that leaves after the first line does not stop the byte.\n"
    "\n"
    "Exit status: 0 sent, 1 failed or timed out (reason on standard error),\n"
    "2 bad usage.\n";

// One write request per text, so a line never interleaves with another
// writer's and is visible before the step it announces. A reader that has
// gone ends the process by SIGPIPE unless the run has chosen to outlive it
// (BrokenPipes); other failures cannot be reported anywhere better and are
// dropped.
void put(int fd, std::string_view text) {
  while (::write(fd, text.data(), text.size()) < 0 && errno == EINTR) {
  }
}

void progress(std::string_view text) {
  std::string line{"mirolet :: "};
  line += text;
  line += '\n';
  put(STDOUT_FILENO, line);
}

// SIGPIPE as the parent left it. Once the run is under way, a reader of
// standard output that leaves must not cost the controller its byte.
class BrokenPipes {
public:
  BrokenPipes() { (void)::sigaction(SIGPIPE, nullptr, &initial_); }

  // From now on a write to a pipe without a reader fails with EPIPE, and
  // put() drops the line, instead of the process ending.
  void survive() const {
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

int fail(const BrokenPipes &pipes, const serial::Failure &failure) {
  pipes.restore();
  std::string line = mirolet::local_stamp(std::time(nullptr));
  line += ' ';
  line += serial::render(failure);
  line += '\n';
  put(STDERR_FILENO, line);
  return 1;
}

// Started with 0, 1 or 2 closed, the device would be opened onto one of them
// and the progress lines sent to the controller. Park /dev/null on those,
// and only those: with all three open, /dev/null need not even exist.
// Gives 0 or the errno of the failed open.
int occupy_closed_standard_descriptors() {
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

// Lets go of the line without waiting for the driver to send what is still
// queued, then ends the process by the termination signal that was caught.
[[noreturn]] void abandon(serial::Line &line, mirolet::Watchdog &watchdog) {
  line.discard_output();
  (void)line.close();
  mirolet::end_by_signal(watchdog.disarm());
}

// The write and the drain; stops at the first failure.
std::expected<void, serial::Failure>
transmit(serial::Line &line, std::byte byte,
         const serial::Interrupted &interrupted) {
  const std::array buffer{byte};
  const auto written = line.write(buffer, interrupted);
  if (!written) {
    return std::unexpected(written.error());
  }
  if (*written == 0) {
    return std::unexpected(serial::Failure{
        serial::Kind::write_failed, serial::Cause{"no data written", 0}});
  }
  return line.drain(interrupted);
}

} // namespace

int main(int argc, char **argv) {
  const BrokenPipes pipes;
  if (const int err = occupy_closed_standard_descriptors(); err != 0) {
    return fail(pipes,
                serial::Failure{serial::Kind::system,
                                serial::Cause{"error opening /dev/null", err}});
  }
  const std::span<char *> args(argv, static_cast<std::size_t>(argc));
  if (args.size() == 2) {
    const std::string_view only = args[1];
    if (only == "-h" || only == "--help") {
      put(STDOUT_FILENO, usage_text);
      return 0;
    }
    if (only == "--version") {
      put(STDOUT_FILENO, "mirolet " MIROLET_VERSION "\n");
      return 0;
    }
  }
  if (args.size() < 3 || *args[2] == '\0') {
    put(STDERR_FILENO, usage_text);
    return 2;
  }
  const std::string device = args[1];
  const std::string_view data = args[2];

  progress("connecting to " + device + " with " + std::string{data});
  pipes.survive();

  const std::int64_t started = mirolet::monotonic_millis();
  auto watchdog = mirolet::Watchdog::arm();
  if (!watchdog) {
    return fail(
        pipes, serial::Failure{serial::Kind::system,
                               serial::Cause{"error setting up signal handling",
                                             watchdog.error()}});
  }
  auto line = serial::Line::open(device);
  if (!line) {
    if (const int signo = watchdog->disarm(); signo != 0) {
      mirolet::end_by_signal(signo);
    }
    return fail(pipes, line.error());
  }
  const auto terminated = [&watchdog] {
    return watchdog->check() == mirolet::Interruption::terminated;
  };
  if (terminated()) {
    abandon(*line, *watchdog);
  }
  const std::int64_t elapsed = mirolet::monotonic_millis() - started;
  progress("took " + std::to_string(elapsed) +
           " ms to establish connection to fan controller.");

  progress("waiting 1 second to ensure fan controller is ready.");
  if (!mirolet::sleep_one_second([&] { return !terminated(); })) {
    abandon(*line, *watchdog);
  }

  progress("sending data to fan controller");
  // A controller that never takes the byte (a stalled USB device, output
  // held by flow control) would otherwise hold the run, and its claim on
  // the line, for ever.
  watchdog->set_deadline(std::chrono::seconds{5});
  const serial::Interrupted interrupted =
      [&watchdog]() -> std::optional<serial::Cause> {
    switch (watchdog->check()) {
    case mirolet::Interruption::resume:
      return std::nullopt;
    case mirolet::Interruption::timed_out:
      return serial::Cause{"timed out after 5 s", 0};
    case mirolet::Interruption::terminated:
      break;
    }
    // Never shown: the run ends by the signal.
    return serial::Cause{"interrupted", 0};
  };
  const auto sent =
      transmit(*line, static_cast<std::byte>(data.front()), interrupted);
  if (terminated()) {
    abandon(*line, *watchdog);
  }
  if (!sent) {
    // What was not transmitted will not be: USB serial drivers would
    // otherwise wait up to 30 s in the close for it.
    line->discard_output();
  }
  watchdog->set_deadline(std::chrono::seconds{1});
  const auto closed = line->close();
  if (const int signo = watchdog->disarm(); signo != 0) {
    mirolet::end_by_signal(signo);
  }
  if (!sent) {
    return fail(pipes, sent.error());
  }
  if (!closed) {
    return fail(pipes, closed.error());
  }
  progress("sent all data in buffer and closed all streams.");
  return 0;
}
