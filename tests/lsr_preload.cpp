// Preloaded into mirolet by the tests: answers TIOCSERGETLSR on a terminal
// as a UART driver would, so that a pseudo-terminal (which does not know the
// request) can stand in for a line whose transmitter is empty at once,
// empties later, never empties, or whose driver fails the request.
// MIROLET_FAKE_LSR says how:
//
//   empty       TIOCSER_TEMT set
//   busy        TIOCSER_TEMT clear, always
//   busy MS     clear for MS milliseconds from the first question, then set
//   ENOTTY, EINVAL, EIO   the request fails with that error
//
// Each answer is appended to the file MIROLET_LSR_LOG names, if any, as
// "empty", "busy" or the error's name. Every other ioctl goes on to the
// next definition (another preload, or the C library).
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

using Ioctl = int (*)(int, unsigned long, ...);

void record(std::string_view answer) {
  if (const char *path = std::getenv("MIROLET_LSR_LOG")) {
    const int fd =
        ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string text = std::string{answer} + "\n";
      (void)!::write(fd, text.data(), text.size());
      ::syscall(SYS_close, fd);
    }
  }
}

long long now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// The fake answer for one question: 0 and the status, or an errno.
int answer(unsigned int *status) {
  const char *how = std::getenv("MIROLET_FAKE_LSR");
  const std::string_view fake = how != nullptr ? how : "empty";
  for (const auto &[name, err] :
       {std::pair{"ENOTTY", ENOTTY}, std::pair{"EINVAL", EINVAL},
        std::pair{"EIO", EIO}}) {
    if (fake == name) {
      record(name);
      return err;
    }
  }
  bool empty = fake == "empty";
  if (fake.starts_with("busy ")) {
    static const long long first = now_ms();
    empty = now_ms() - first >= std::atoll(how + 5);
  }
  *status = empty ? TIOCSER_TEMT : 0;
  record(empty ? "empty" : "busy");
  return 0;
}

} // namespace

namespace {

int fake_or_next(int fd, unsigned long request, void *argument, Ioctl next) {
  struct termios attributes {};
  if (request == TIOCSERGETLSR &&
      ::syscall(SYS_ioctl, fd, TCGETS, &attributes) == 0) {
    if (const int err = answer(static_cast<unsigned int *>(argument));
        err != 0) {
      errno = err;
      return -1;
    }
    return 0;
  }
  return next(fd, request, argument);
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list rest;
  va_start(rest, request);
  void *argument = va_arg(rest, void *);
  va_end(rest);
  static const auto next = reinterpret_cast<Ioctl>(::dlsym(RTLD_NEXT, "ioctl"));
  return fake_or_next(fd, request, argument, next);
}

// Where time_t was widened on a 32-bit system, the tool calls ioctl by this
// name.
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
extern "C" int __ioctl_time64(int fd, unsigned long request, ...) {
  va_list rest;
  va_start(rest, request);
  void *argument = va_arg(rest, void *);
  va_end(rest);
  static const auto next =
      reinterpret_cast<Ioctl>(::dlsym(RTLD_NEXT, "__ioctl_time64"));
  return fake_or_next(fd, request, argument, next);
}
#endif
