// Preloaded into mirolet by the tests: closing a terminal releases it as
// usual but reports EIO, as a driver may when the last output cannot be
// flushed. No terminal device available to a test fails its close by
// itself (Linux's tty release always succeeds).
#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int close(int fd) {
  const bool terminal = ::isatty(fd) != 0;
  const long result = ::syscall(SYS_close, fd);
  if (result == 0 && terminal) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(result);
}
