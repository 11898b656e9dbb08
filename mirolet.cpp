// mirolet: send one byte to a fan controller on a serial line.
#include "clock.hpp"
#include "serial/failure.hpp"
#include "serial/line.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <expected>
#include <fcntl.h>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr std::string_view usage_text =
    "usage: mirolet DEVICE DATA\n"
    "Send the first byte of DATA to the fan controller on the serial device\n"
    "DEVICE (115200 baud, 8N1, raw, exclusive use) after a one-second wait.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Exit status: 0 sent, 1 failed (reason on standard error), 2 bad usage.\n";

// One write request per text, so a line never interleaves with another
// writer's and is visible before the step it announces. A reader that has
// gone ends the process by SIGPIPE; other failures cannot be reported
// anywhere better and are dropped.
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

int fail(std::string_view text) {
  std::string line = mirolet::local_stamp(std::time(nullptr));
  line += ' ';
  line += text;
  line += '\n';
  put(STDERR_FILENO, line);
  return 1;
}

int fail(const serial::Failure &failure) {
  return fail(serial::render(failure));
}

// Started with 0, 1 or 2 closed, the device would be opened onto one of them
// and the progress lines sent to the controller. Park /dev/null there first.
// Gives 0 or the errno of the failed open.
int occupy_standard_descriptors() {
  for (;;) {
    const int fd = ::open("/dev/null", O_RDWR);
    const int err = errno;
    if (fd < 0) {
      return err;
    }
    if (fd > STDERR_FILENO) {
      ::close(fd);
      return 0;
    }
  }
}

// The write and the drain; stops at the first failure.
std::expected<void, serial::Failure> transmit(serial::Line &line,
                                              std::byte byte) {
  const std::array buffer{byte};
  const auto written = line.write(buffer);
  if (!written) {
    return std::unexpected(written.error());
  }
  if (*written == 0) {
    return std::unexpected(serial::Failure{
        serial::Kind::write_failed, serial::Cause{"no data written", 0}});
  }
  return line.drain();
}

} // namespace

int main(int argc, char **argv) {
  if (const int err = occupy_standard_descriptors(); err != 0) {
    return fail(serial::Failure{serial::Kind::system,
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

  const std::int64_t started = mirolet::monotonic_millis();
  auto line = serial::Line::open(device);
  if (!line) {
    return fail(line.error());
  }
  const std::int64_t elapsed = mirolet::monotonic_millis() - started;
  progress("took " + std::to_string(elapsed) +
           " ms to establish connection to fan controller.");

  progress("waiting 1 second to ensure fan controller is ready.");
  mirolet::sleep_one_second();

  progress("sending data to fan controller");
  const auto sent = transmit(*line, static_cast<std::byte>(data.front()));
  const auto closed = line->close();
  if (!sent) {
    return fail(sent.error());
  }
  if (!closed) {
    return fail(closed.error());
  }
  progress("sent all data in buffer and closed all streams.");
  return 0;
}
