#include "serial/line.hpp"

#include "host/device_names.hpp"
#include "serial/delivery.hpp"
#include "serial/ports.hpp"

#include <algorithm>
#include <asm/termbits.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utility>

// <asm/termbits.h> and <termios.h> clash; the kernel's struct is the one the
// TCGETS/TCSETS ioctls take, so every attribute below is exactly what the
// driver sees, CIBAUD included. The two calls needed from <termios.h> are
// declared as it declares them.
extern "C" {
int tcdrain(int fd);
int tcflush(int fd, int queue_selector) noexcept;
}

namespace serial {
namespace {

using Attributes = struct termios;

// Raw mode: bytes pass unchanged both ways; no line editing, echo, signals,
// break or parity marking, and no flow control of either kind.
void make_raw(Attributes &t) {
  t.c_cflag |= CREAD | CLOCAL;
  t.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR |
                 IGNCR | ICRNL | IUCLC | IXON | IXANY | IXOFF);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL |
                 ECHOPRT | ECHOKE | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  t.c_cflag &= ~CRTSCTS;
}

// Framing: 8 data bits, no parity (nor its input check), one stop bit.
void set_framing(Attributes &t) {
  t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
  t.c_iflag &= ~INPCK;
  t.c_cflag = (t.c_cflag & ~CSIZE) | CS8;
  t.c_cflag &= ~CSTOPB;
}

// Speed: 115200 baud out. CIBAUD is left alone so that the input speed
// follows the output speed the way the device had it.
void set_speed(Attributes &t) { t.c_cflag = (t.c_cflag & ~CBAUD) | B115200; }

// Errno of a failed ioctl, or 0.
int get_attributes(int fd, Attributes &t) {
  return ::ioctl(fd, TCGETS, &t) == 0 ? 0 : errno;
}

// TCSETS takes effect at once, like tcsetattr(TCSANOW).
int set_attributes(int fd, const Attributes &t) {
  return ::ioctl(fd, TCSETS, &t) == 0 ? 0 : errno;
}

// After a blocking call failed with err: nothing if the call is to be
// resumed (a signal cut it short and interrupted() lets it go on), else the
// failure of the given kind that ends it.
std::optional<Failure> give_up(Kind kind, int err,
                               const Interrupted &interrupted) {
  if (err != EINTR) {
    return Failure{kind, Cause{{}, err}};
  }
  if (interrupted) {
    if (auto cause = interrupted()) {
      return Failure{kind, std::move(*cause)};
    }
  }
  return std::nullopt;
}

// The name of the driver behind the open line, from sysfs by its device
// number: "" for a pseudo-terminal or anything sysfs does not know.
std::string driver_of_open_line(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) {
    return {};
  }
  return tty_driver("/", kernel_name(status.st_rdev, LockPlaces{}));
}

Failure invalid_port(std::string context, int errnum) {
  return {Kind::invalid_port, Cause{std::move(context), errnum}};
}

// Devices that are terminals but no line to a controller, told apart by
// what they are whatever their name: the caller's own terminal (/dev/tty,
// or its /dev/pts or /dev/ttyS name), which raw mode would leave without
// Ctrl-C, and a pseudo-terminal master (/dev/ptmx), whose slave nobody
// holds. Gives the cause to refuse fd with, or nothing.
std::optional<std::string> not_a_line(int fd) {
  if (unsigned int number = 0; ::ioctl(fd, TIOCGPTN, &number) == 0) {
    return "a pseudo-terminal master, with nothing on its other side";
  }
  // Answered only for the caller's own controlling terminal. (Not
  // TIOCGSID, which qemu-user answers without filling in the session.)
  if (pid_t group = 0; ::ioctl(fd, TIOCGPGRP, &group) == 0) {
    return "the caller's own terminal";
  }
  return std::nullopt;
}

} // namespace

Line::Line(Fd device, bool claimed, UucpLock lock) noexcept
    : device_(std::move(device)), claimed_(claimed), lock_(std::move(lock)) {}

Line::Line(Line &&other) noexcept
    : device_(std::move(other.device_)),
      claimed_(std::exchange(other.claimed_, false)),
      lock_(std::move(other.lock_)),
      signal_read_(std::move(other.signal_read_)),
      signal_write_(std::move(other.signal_write_)) {}

Line &Line::operator=(Line &&other) noexcept {
  if (this != &other) {
    (void)close();
    device_ = std::move(other.device_);
    claimed_ = std::exchange(other.claimed_, false);
    lock_ = std::move(other.lock_);
    signal_read_ = std::move(other.signal_read_);
    signal_write_ = std::move(other.signal_write_);
  }
  return *this;
}

Line::~Line() { (void)close(); }

std::expected<Line, Failure> Line::open(const std::string &path,
                                        const LockPlaces &places,
                                        const std::function<bool()> &stop) {
  // Never shown: the caller ends by the signal that stopped it.
  const Failure stopped{Kind::system, Cause{{}, EINTR}};
  // First what can run out (descriptors, memory): a run that cannot finish
  // must fail before the device is touched.
  int pipe_ends[2] = {-1, -1};
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    const int err = errno;
    return std::unexpected(invalid_port("error opening signaling pipe", err));
  }
  Fd signal_read{pipe_ends[0]};
  Fd signal_write{pipe_ends[1]};
  // And the device's own descriptor, which the lock files below only
  // borrow for a moment.
  if (Fd spare{::fcntl(pipe_ends[0], F_DUPFD_CLOEXEC, 0)}; !spare.is_open()) {
    const int err = errno;
    return std::unexpected(invalid_port("error opening signaling pipe", err));
  }

  // Before the open: a line minicom holds must not even see its DTR move.
  auto lock = UucpLock::take(path, places);
  if (!lock) {
    return std::unexpected(lock.error());
  }
  if (stop && stop()) {
    return std::unexpected(stopped);
  }
  // Non-blocking so that a modem line without carrier cannot hang the open;
  // blocking is restored below once the line is configured.
  const int raw_fd =
      ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const int open_error = errno;
  if (raw_fd < 0) {
    switch (open_error) {
    case EBUSY:
      return std::unexpected(Failure{Kind::port_busy, {}});
    case EACCES:
      return std::unexpected(Failure{Kind::permission_denied, {}});
    default:
      return std::unexpected(system_failure(open_error));
    }
  }
  Fd device{raw_fd};
  const int fd = device.get();
  // The open itself cannot be undone, but nothing may follow it once the
  // run has been told to stop.
  if (stop && stop()) {
    return std::unexpected(stopped);
  }
  if (auto cause = not_a_line(fd)) {
    return std::unexpected(invalid_port(std::move(*cause), 0));
  }

  // Exclusive use, before anything on the line changes. A lock refused
  // for another reason than a holder (a file system without flock) still
  // leaves the TIOCEXCL claim below.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return std::unexpected(Failure{Kind::port_busy, {}});
  }
  // Only a CAP_SYS_ADMIN opener gets past another holder's TIOCEXCL. An
  // error here (ENOTTY on something that is no terminal) is left to the
  // attribute read below, which reports it.
  if (int held = 0; ::ioctl(fd, TIOCGEXCL, &held) == 0 && held != 0) {
    return std::unexpected(Failure{Kind::port_busy, {}});
  }
  // Not fatal: an unclaimed line still carries the byte, and the lock above
  // still keeps cooperating programs off it.
  const bool claimed = ::ioctl(fd, TIOCEXCL) == 0;
  Line line{std::move(device), claimed, std::move(*lock)};
  line.signal_read_ = std::move(signal_read);
  line.signal_write_ = std::move(signal_write);

  Attributes attributes{};
  if (const int err = get_attributes(fd, attributes); err != 0) {
    return std::unexpected(invalid_port("error getting term settings", err));
  }
  make_raw(attributes);
  if (const int err = set_attributes(fd, attributes); err != 0) {
    return std::unexpected(invalid_port("error setting term settings", err));
  }

  // Read back what the driver accepted, so framing and speed build on it.
  if (const int err = get_attributes(fd, attributes); err != 0) {
    return std::unexpected(invalid_port("error configuring port", err));
  }
  set_framing(attributes);
  set_speed(attributes);
  if (const int err = set_attributes(fd, attributes); err != 0) {
    return std::unexpected(invalid_port("error configuring port", err));
  }

  // Not fatal: a line left non-blocking still carries the byte.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) {
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return line;
}

std::expected<std::size_t, Failure>
Line::write(std::span<const std::byte> bytes, const Interrupted &interrupted) {
  // Every signal held from the last look at interrupted() to write(2):
  // one that arrived in between would otherwise see its byte sent. The wait
  // for room is a ppoll with the caller's own mask, so a signal still cuts
  // it short, and then interrupted() is asked again.
  sigset_t all;
  sigset_t caller;
  sigfillset(&all);
  (void)::pthread_sigmask(SIG_BLOCK, &all, &caller);
  const auto restore = [&caller] {
    (void)::pthread_sigmask(SIG_SETMASK, &caller, nullptr);
  };
  const int fd = device_.get();
  const int flags = ::fcntl(fd, F_GETFL);
  for (;;) {
    if (interrupted) {
      if (auto cause = interrupted()) {
        restore();
        return std::unexpected(Failure{Kind::write_failed, std::move(*cause)});
      }
    }
    // Never blocking here, where no signal could cut the write short.
    (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    const int err = errno;
    (void)::fcntl(fd, F_SETFL, flags);
    if (written >= 0) {
      restore();
      return static_cast<std::size_t>(written);
    }
    if (err != EAGAIN) {
      restore();
      return std::unexpected(Failure{Kind::write_failed, Cause{{}, err}});
    }
    pollfd room{fd, POLLOUT, 0};
    if (::ppoll(&room, 1, nullptr, &caller) < 0 && errno != EINTR) {
      const int poll_error = errno;
      restore();
      return std::unexpected(
          Failure{Kind::write_failed, Cause{{}, poll_error}});
    }
  }
}

std::expected<Drained, Failure>
Line::drain(const Interrupted &interrupted,
            std::chrono::steady_clock::time_point until) {
  for (;;) {
    const int result = ::tcdrain(device_.get());
    const int err = errno;
    if (result == 0) {
      break;
    }
    if (auto failure = give_up(Kind::drain_failed, err, interrupted)) {
      return std::unexpected(std::move(*failure));
    }
  }
  return confirm_sent(interrupted, until);
}

std::expected<Drained, Failure>
Line::confirm_sent(const Interrupted &interrupted,
                   std::chrono::steady_clock::time_point until) {
  using namespace std::chrono_literals;
  const int fd = device_.get();
  const DriverDelivery &driver = delivery_of(driver_of_open_line(fd));
  if (driver.drain_is_final) {
    return driver.sent == Sent::transmitter ? Drained::done
                                            : Drained::cannot_tell;
  }
  for (;;) {
    LsrAnswer answer;
    unsigned int status = 0;
    if (::ioctl(fd, TIOCSERGETLSR, &status) == 0) {
      answer.transmitter_empty = (status & TIOCSER_TEMT) != 0;
    } else {
      answer.error = errno;
    }
    if (answer.error == EINTR) {
      if (auto failure = give_up(Kind::drain_failed, EINTR, interrupted)) {
        return std::unexpected(std::move(*failure));
      }
      continue;
    }
    const auto left = until - std::chrono::steady_clock::now();
    switch (judge(driver.sent, answer, left)) {
    case Decision::done:
      return Drained::done;
    case Decision::cannot_tell:
      return Drained::cannot_tell;
    case Decision::timed_out:
      return Drained::timed_out;
    case Decision::wait:
      break;
    }
    const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min<std::chrono::steady_clock::duration>(2ms, left));
    const timespec span{0, static_cast<long>(pause.count())};
    if (::nanosleep(&span, nullptr) != 0) {
      const int err = errno;
      if (auto failure = give_up(Kind::drain_failed, err, interrupted)) {
        return std::unexpected(std::move(*failure));
      }
    }
  }
}

void Line::discard_output() noexcept {
  if (device_.is_open()) {
    (void)::tcflush(device_.get(), TCOFLUSH);
  }
}

std::expected<void, Failure> Line::close() {
  if (!device_.is_open()) {
    return {};
  }
  if (std::exchange(claimed_, false)) {
    (void)::ioctl(device_.get(), TIOCNXCL);
  }
  int device_error = device_.close();
  // Linux has released the descriptor even then; what was cut short is only
  // the driver's wait for unsent output.
  if (device_error == EINTR) {
    device_error = 0;
  }
  // Only now: another program that sees the file gone may open the line.
  lock_.release();

  // Wake anything waiting on the pipe, then close it even if the device's
  // close failed: the first error is kept, nothing is left open.
  if (signal_write_.is_open()) {
    const char zero = 0;
    (void)!::write(signal_write_.get(), &zero, 1);
  }
  const int write_end_error = signal_write_.close();
  const int read_end_error = signal_read_.close();

  for (const int err : {device_error, write_end_error, read_end_error}) {
    if (err != 0) {
      return std::unexpected(Failure{Kind::close_failed, Cause{{}, err}});
    }
  }
  return {};
}

bool may_clear(const Failure &failure) {
  switch (failure.kind) {
  case Kind::port_busy:
  case Kind::permission_denied:
    return true;
  case Kind::system: {
    const int err = failure.cause ? failure.cause->errnum : 0;
    return err == ENOENT || err == ENODEV || err == ENXIO;
  }
  default:
    return false;
  }
}

std::expected<Line, Failure>
open_waiting(const std::string &path,
             std::chrono::steady_clock::time_point until,
             const std::function<bool()> &stop) {
  using namespace std::chrono_literals;
  for (;;) {
    auto line = Line::open(path, {}, stop);
    if (line || !may_clear(line.error()) || stop()) {
      return line;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      return line;
    }
    const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min<std::chrono::steady_clock::duration>(50ms, until - now));
    const timespec span{0, static_cast<long>(pause.count())};
    // EINTR is the point: the caller's stop() is asked straight after.
    (void)::nanosleep(&span, nullptr);
  }
}

} // namespace serial
