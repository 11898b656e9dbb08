// Preloaded into mirolet by the tests: closing a terminal other than 0, 1
// and 2 releases it, then blocks until a signal interrupts the call, as the
// close of a USB serial device does while the driver waits up to 30 s for
// output it cannot send. Without the run's own bound on the close, the run
// would hang here.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int close(int fd) {
  struct termios attributes {};
  const bool terminal =
      fd > STDERR_FILENO && ::syscall(SYS_ioctl, fd, TCGETS, &attributes) == 0;
  const long result = ::syscall(SYS_close, fd);
  if (result != 0 || !terminal) {
    return static_cast<int>(result);
  }
  while (::ppoll(nullptr, 0, nullptr, nullptr) == 0) {
  }
  errno = EINTR;
  return -1;
}
