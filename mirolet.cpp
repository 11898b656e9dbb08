// mirolet: send one byte to a fan controller on a serial line.
#include "clock.hpp"
#include "output.hpp"
#include "serial/failure.hpp"
#include "serial/line.hpp"
#include "serial/ports.hpp"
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

constexpr std::string_view usage_line = "usage: mirolet DEVICE DATA\n";
constexpr std::string_view usage_body =
    "Send the first byte of DATA to the fan controller on the serial device\n"
    "DEVICE (115200 baud, 8N1, raw) after a one-second wait, and wait until\n"
    "it has been transmitted, for at most 5 seconds.\n"
    "\n"
    "  -l, --list     list the serial devices present, opening none of them\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "  --             end of options: the next argument is DEVICE even if it\n"
    "                 begins with '-'\n"
    "\n"
    "The line is held alone: a device that another run, picocom, tio or\n"
    "pyserial holds (flock), or that is in exclusive mode (TIOCEXCL), is\n"
    "reported \"Serial port busy\" and left untouched. SIGINT, SIGTERM and\n"
    "SIGHUP release the line before the run ends by them; a stdout reader\n"
    "that leaves after the first line does not stop the byte.\n"
    "\n"
    "Exit status: 0 sent, 1 failed or timed out (reason on standard error),\n"
    "2 bad usage.\n";

// Text that cannot be written cannot be reported anywhere better: dropped.
void put(int fd, std::string_view text, const mirolet::Stopped &stopped = {}) {
  (void)mirolet::write_text(fd, text, stopped);
}

// The exit status of a command whose output is its result.
int answer(std::string_view text) {
  if (const int err = mirolet::write_text(STDOUT_FILENO, text); err != 0) {
    put(STDERR_FILENO, "mirolet: error writing to standard output: " +
                           serial::describe(err) + "\n");
    return 1;
  }
  return 0;
}

int list_devices() {
  std::string text;
  for (const serial::Port &port : serial::list_ports("/")) {
    text += serial::format(port);
    text += '\n';
  }
  if (text.empty()) {
    put(STDERR_FILENO, "no serial devices found\n");
    return 0;
  }
  return answer(text);
}

enum class Action { run, help, version, list, bad_usage };

struct Arguments {
  Action action = Action::run;
  std::string device;
  std::string data;
  std::string_view problem; // for bad_usage
};

// An option acts only as the first argument, whatever follows; "--" there
// makes the next one DEVICE. Any other first argument is DEVICE, so a path
// that begins with '-' still works.
Arguments parse(std::span<char *const> args) {
  const auto only = [](Action action, std::string_view problem = {}) {
    Arguments parsed;
    parsed.action = action;
    parsed.problem = problem;
    return parsed;
  };
  std::size_t first = 1;
  if (args.size() > 1) {
    const std::string_view option = args[1];
    if (option == "-h" || option == "--help") {
      return only(Action::help);
    }
    if (option == "--version") {
      return only(Action::version);
    }
    if (option == "-l" || option == "--list") {
      return only(Action::list);
    }
    if (option == "--") {
      first = 2;
    }
  }
  const auto bad = [&only](std::string_view problem) {
    return only(Action::bad_usage, problem);
  };
  if (args.size() <= first) {
    return bad("DEVICE and DATA are missing");
  }
  if (args.size() == first + 1) {
    return bad("DATA is missing");
  }
  Arguments parsed;
  parsed.device = args[first];
  parsed.data = args[first + 1];
  if (parsed.device.empty()) {
    return bad("DEVICE is empty");
  }
  if (parsed.data.empty()) {
    return bad("DATA is empty");
  }
  return parsed;
}

// Visible before the step it announces begins; once a termination signal
// is caught, nothing more is written, so that a stalled reader cannot hold
// the run.
void progress(std::string_view text, const mirolet::Stopped &stopped = {}) {
  std::string line{"mirolet :: "};
  line += text;
  line += '\n';
  put(STDOUT_FILENO, line, stopped);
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

// Puts back the signal dispositions; if a termination signal came while the
// watchdog was armed, ends the process by it now.
void stand_down(mirolet::Watchdog &watchdog) {
  if (const int signo = watchdog.disarm(); signo != 0) {
    mirolet::end_by_signal(signo);
  }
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
  const Arguments arguments =
      parse(std::span<char *const>(argv, static_cast<std::size_t>(argc)));
  switch (arguments.action) {
  case Action::help:
    return answer(std::string{usage_line} + std::string{usage_body});
  case Action::version:
    return answer("mirolet " MIROLET_VERSION "\n");
  case Action::list:
    return list_devices();
  case Action::bad_usage:
    put(STDERR_FILENO, std::string{usage_line} +
                           "mirolet: " + std::string{arguments.problem} + "\n" +
                           std::string{usage_body});
    return 2;
  case Action::run:
    break;
  }
  const std::string &device = arguments.device;
  const std::string_view data = arguments.data;

  progress("connecting to " + device + " with " + std::string{data});
  pipes.survive();

  const timespec started = mirolet::monotonic_now();
  auto watchdog = mirolet::Watchdog::arm();
  if (!watchdog) {
    return fail(
        pipes, serial::Failure{serial::Kind::system,
                               serial::Cause{"error setting up signal handling",
                                             watchdog.error()}});
  }
  auto line = serial::Line::open(device);
  if (!line) {
    stand_down(*watchdog);
    return fail(pipes, line.error());
  }
  const mirolet::Stopped terminated = [&watchdog] {
    return watchdog->check() == mirolet::Interruption::terminated;
  };
  if (terminated()) {
    abandon(*line, *watchdog);
  }
  const std::int64_t elapsed =
      mirolet::elapsed_millis(started, mirolet::monotonic_now());
  progress("took " + std::to_string(elapsed) +
               " ms to establish connection to fan controller.",
           terminated);

  progress("waiting 1 second to ensure fan controller is ready.", terminated);
  if (!mirolet::sleep_one_second([&] { return !terminated(); })) {
    abandon(*line, *watchdog);
  }

  progress("sending data to fan controller", terminated);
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
  stand_down(*watchdog);
  if (!sent) {
    return fail(pipes, sent.error());
  }
  if (!closed) {
    return fail(pipes, closed.error());
  }
  progress("sent all data in buffer and closed all streams.");
  return 0;
}
