// Preloaded into mirolet by the tests: records, one line each, the calls
// that discard, drain, claim and close a terminal, in the file that
// MIROLET_CALL_LOG names, then makes them as usual. What these calls do on
// a real UART (a discarded byte, a 250 ms break) does not show on a
// pseudo-terminal, so the tests read the record instead.
//
//   tcflush Q       tcflush(fd, Q)          ioctl TCFLSH Q
//   tcdrain         tcdrain(fd)             ioctl TCSBRK ARG
//   ioctl TIOCEXCL, ioctl TIOCNXCL, ioctl TIOCGEXCL
//   close           close(fd) of a terminal other than 0, 1 and 2
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

void record(const std::string &line) {
  const int saved_errno = errno;
  if (const char *path = std::getenv("MIROLET_CALL_LOG")) {
    const int fd =
        ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string text = line + "\n";
      (void)!::write(fd, text.data(), text.size());
      ::syscall(SYS_close, fd);
    }
  }
  errno = saved_errno;
}

int real_ioctl(int fd, unsigned long request, void *argument) {
  return static_cast<int>(::syscall(SYS_ioctl, fd, request, argument));
}

bool is_terminal(int fd) {
  struct termios attributes {};
  return real_ioctl(fd, TCGETS, &attributes) == 0;
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list rest;
  va_start(rest, request);
  void *argument = va_arg(rest, void *);
  va_end(rest);
  const auto value = reinterpret_cast<unsigned long>(argument);
  switch (request) {
  case TCFLSH:
    record("ioctl TCFLSH " + std::to_string(value));
    break;
  case TCSBRK:
    record("ioctl TCSBRK " + std::to_string(value));
    break;
  case TIOCEXCL:
    record("ioctl TIOCEXCL");
    break;
  case TIOCNXCL:
    record("ioctl TIOCNXCL");
    break;
  case TIOCGEXCL:
    record("ioctl TIOCGEXCL");
    break;
  default:
    break;
  }
  return real_ioctl(fd, request, argument);
}

extern "C" int tcflush(int fd, int queue) {
  record("tcflush " + std::to_string(queue));
  return real_ioctl(fd, TCFLSH,
                    reinterpret_cast<void *>(static_cast<long>(queue)));
}

extern "C" int tcdrain(int fd) {
  record("tcdrain");
  return real_ioctl(fd, TCSBRK, reinterpret_cast<void *>(1L));
}

extern "C" int close(int fd) {
  if (fd > STDERR_FILENO && is_terminal(fd)) {
    record("close");
  }
  return static_cast<int>(::syscall(SYS_close, fd));
}
