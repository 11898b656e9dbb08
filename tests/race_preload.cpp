// Preloaded into mirolet by the tests to put an event exactly where a real
// one could fall, which no scheduling can be relied on to do:
//
//   MIROLET_STOP_AT_OPEN=PATH   SIGTERM right after open(2) of PATH succeeds
//   MIROLET_STOP_AT_TEXT=TEXT   SIGTERM as a write to standard output that
//                               holds TEXT begins
//   MIROLET_LINK_RACE=TEXT      just before link(2) to a path holding TEXT,
//                               that path is made as a live claim, naming
//                               the test (the run's parent)
//   MIROLET_RENAME_RACE=TEXT    just after rename(2) to a path holding TEXT
//                               succeeds, another locker's rename puts a
//                               live claim there, naming the test
//   MIROLET_SWAP_AT_OPEN=TEXT   just before the first open(2) of a path
//                               holding TEXT, that path is swapped for a
//                               symbolic link to MIROLET_SWAP_TARGET, as a
//                               stranger who owns the file there may do
//   MIROLET_ENXIO_OPENS=N       the first N opens of MIROLET_ENXIO_PATH fail
//                               ENXIO, as a node whose adapter is not ready
//   MIROLET_OPEN_LOG=FILE       each open(2) of a path and its result
//                               ("PATH ERRNO", 0 for success) appended to
//                               FILE, so that a test can see an attempt fail
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const char *setting(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

int enxio_left = -1;
bool swapped = false;

// A file of mode 0644 beside path, holding text, renamed over path.
void replace_with(const char *path, const char *text, int length) {
  char beside[4200];
  std::snprintf(beside, sizeof beside, "%s.race", path);
  const int fd = static_cast<int>(
      ::syscall(SYS_openat, AT_FDCWD, beside,
                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd >= 0) {
    (void)::syscall(SYS_write, fd, text, length);
    ::syscall(SYS_close, fd);
    (void)::renameat(AT_FDCWD, beside, AT_FDCWD, path);
  }
}

int opened(const char *path, int flags, mode_t mode) {
  if (const char *text = setting("MIROLET_SWAP_AT_OPEN"),
      *target = setting("MIROLET_SWAP_TARGET");
      !swapped && text != nullptr && target != nullptr &&
      std::strstr(path, text) != nullptr) {
    swapped = true;
    char beside[4200];
    std::snprintf(beside, sizeof beside, "%s.swap", path);
    if (::symlink(target, beside) == 0) {
      (void)::renameat(AT_FDCWD, beside, AT_FDCWD, path);
    }
  }
  if (const char *target = setting("MIROLET_ENXIO_PATH");
      target != nullptr && std::strcmp(path, target) == 0) {
    if (enxio_left < 0) {
      const char *count = setting("MIROLET_ENXIO_OPENS");
      enxio_left = count != nullptr ? std::atoi(count) : 0;
    }
    if (enxio_left > 0) {
      --enxio_left;
      errno = ENXIO;
      return -1;
    }
  }
  const int fd =
      static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
  if (const char *log = setting("MIROLET_OPEN_LOG"); log != nullptr) {
    const int saved = errno;
    const int log_fd = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, log,
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (log_fd >= 0) {
      char line[4200];
      const int length = std::snprintf(line, sizeof line, "%s %d\n", path,
                                       fd >= 0 ? 0 : saved);
      (void)::syscall(SYS_write, log_fd, line, length);
      ::syscall(SYS_close, log_fd);
    }
    errno = saved;
  }
  if (const char *target = setting("MIROLET_STOP_AT_OPEN");
      fd >= 0 && target != nullptr && std::strcmp(path, target) == 0) {
    const int saved = errno;
    ::raise(SIGTERM);
    errno = saved;
  }
  return fd;
}

} // namespace

// Built with 64-bit file offsets, as the tool is: <fcntl.h> names this
// open64, the symbol the tool calls.
extern "C" int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list rest;
    va_start(rest, flags);
    mode = va_arg(rest, mode_t);
    va_end(rest);
  }
  return opened(path, flags, mode);
}

extern "C" ssize_t write(int fd, const void *buffer, size_t size) {
  if (const char *text = setting("MIROLET_STOP_AT_TEXT");
      fd == STDOUT_FILENO && text != nullptr &&
      std::string_view{static_cast<const char *>(buffer), size}.find(text) !=
          std::string_view::npos) {
    ::raise(SIGTERM);
  }
  return ::syscall(SYS_write, fd, buffer, size);
}

extern "C" int link(const char *from, const char *to) {
  if (const char *text = setting("MIROLET_LINK_RACE");
      text != nullptr && std::strstr(to, text) != nullptr) {
    const int fd = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, to,
                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd >= 0) {
      char claim[16];
      const int length = std::snprintf(claim, sizeof claim, "%10d\n",
                                       static_cast<int>(::getppid()));
      (void)::syscall(SYS_write, fd, claim, length);
      ::syscall(SYS_close, fd);
    }
  }
  return static_cast<int>(
      ::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0));
}

extern "C" int rename(const char *from, const char *to) {
  const int renamed = ::renameat(AT_FDCWD, from, AT_FDCWD, to);
  if (const char *text = setting("MIROLET_RENAME_RACE");
      renamed == 0 && text != nullptr && std::strstr(to, text) != nullptr) {
    const int saved = errno;
    char claim[16];
    const int length = std::snprintf(claim, sizeof claim, "%10d\n",
                                     static_cast<int>(::getppid()));
    replace_with(to, claim, length);
    errno = saved;
  }
  return renamed;
}
