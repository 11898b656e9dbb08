// Preloaded into mirolet by the tests: records what the run asks of the
// kernel about time, one line each, in the file that MIROLET_TIMING_LOG
// names, then makes the call as asked. So a test reads the pause between
// two attempts or the deadline given to the timer instead of timing the
// run against a clock, which a loaded machine would stretch.
//
//   nanosleep NS            a pause of NS nanoseconds
//   sleep NS                clock_nanosleep: with TIMER_ABSTIME, its time
//                           less the run's own last reading of the clock it
//                           names; else the span asked for
//   deadline NS EVERY       timer_settime with TIMER_ABSTIME: its time less
//                           the run's own last reading of CLOCK_MONOTONIC,
//                           and the interval, both in nanoseconds
//   timer NS EVERY          timer_settime with a relative time
//   close FD                close(2) of a terminal other than 0, 1 and 2,
//                           so that a deadline shows as set before the
//                           close it bounds, or after
//
// Written with nothing but system calls, as the timer is also set from a
// signal handler.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// The names <time.h> gives these functions where time_t was widened on a
// 32-bit system: the next definitions by those names take the same 64-bit
// structures.
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
constexpr const char *clock_gettime_name = "__clock_gettime64";
constexpr const char *clock_nanosleep_name = "__clock_nanosleep_time64";
constexpr const char *nanosleep_name = "__nanosleep64";
constexpr const char *timer_settime_name = "__timer_settime64";
#else
constexpr const char *clock_gettime_name = "clock_gettime";
constexpr const char *clock_nanosleep_name = "clock_nanosleep";
constexpr const char *nanosleep_name = "nanosleep";
constexpr const char *timer_settime_name = "timer_settime";
#endif

template <typename Function> Function next(const char *name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

std::int64_t nanoseconds(const timespec &t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Appends the decimal digits of value.
char *decimal(char *at, std::int64_t value) {
  if (value < 0) {
    *at++ = '-';
    value = -value;
  }
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) {
    *at++ = digits[--count];
  }
  return at;
}

void record(const char *word, std::int64_t first, bool has_second,
            std::int64_t second) {
  const int saved_errno = errno;
  const char *path = std::getenv("MIROLET_TIMING_LOG");
  if (path != nullptr) {
    char line[96];
    char *at = line;
    for (const char *c = word; *c != '\0'; ++c) {
      *at++ = *c;
    }
    *at++ = ' ';
    at = decimal(at, first);
    if (has_second) {
      *at++ = ' ';
      at = decimal(at, second);
    }
    *at++ = '\n';
    const int fd = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, path,
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd >= 0) {
      (void)::syscall(SYS_write, fd, line, at - line);
      (void)::syscall(SYS_close, fd);
    }
  }
  errno = saved_errno;
}

// The run's last reading of the monotonic clock: a deadline it sets is
// that reading plus its bound.
timespec last_monotonic{};
timespec last_realtime{};

using ClockGettime = int (*)(clockid_t, struct timespec *);
using Close = int (*)(int);
using Nanosleep = int (*)(const struct timespec *, struct timespec *);
using ClockNanosleep = int (*)(clockid_t, int, const struct timespec *,
                               struct timespec *);
using TimerSettime = int (*)(timer_t, int, const struct itimerspec *,
                             struct itimerspec *);
ClockGettime real_clock_gettime = nullptr;
Close real_close = nullptr;
Nanosleep real_nanosleep = nullptr;
ClockNanosleep real_clock_nanosleep = nullptr;
TimerSettime real_timer_settime = nullptr;

// Looked up before the run starts: never for the first time in a handler.
[[gnu::constructor]] void look_up() {
  real_clock_gettime = next<ClockGettime>(clock_gettime_name);
  real_close = next<Close>("close");
  real_nanosleep = next<Nanosleep>(nanosleep_name);
  real_clock_nanosleep = next<ClockNanosleep>(clock_nanosleep_name);
  real_timer_settime = next<TimerSettime>(timer_settime_name);
}

} // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec *reading) {
  const int result = real_clock_gettime(clock, reading);
  if (result == 0 && clock == CLOCK_MONOTONIC) {
    last_monotonic = *reading;
  } else if (result == 0 && clock == CLOCK_REALTIME) {
    last_realtime = *reading;
  }
  return result;
}

extern "C" int nanosleep(const struct timespec *span, struct timespec *left) {
  record("nanosleep", nanoseconds(*span), false, 0);
  return real_nanosleep(span, left);
}

extern "C" int clock_nanosleep(clockid_t clock, int flags,
                               const struct timespec *until,
                               struct timespec *left) {
  std::int64_t span = nanoseconds(*until);
  if ((flags & TIMER_ABSTIME) != 0) {
    span -=
        nanoseconds(clock == CLOCK_REALTIME ? last_realtime : last_monotonic);
  }
  record("sleep", span, false, 0);
  return real_clock_nanosleep(clock, flags, until, left);
}

extern "C" int timer_settime(timer_t timer, int flags,
                             const struct itimerspec *value,
                             struct itimerspec *old) {
  const std::int64_t every = nanoseconds(value->it_interval);
  if ((flags & TIMER_ABSTIME) != 0) {
    record("deadline",
           nanoseconds(value->it_value) - nanoseconds(last_monotonic), true,
           every);
  } else {
    record("timer", nanoseconds(value->it_value), true, every);
  }
  return real_timer_settime(timer, flags, value, old);
}

extern "C" int close(int fd) {
  struct termios attributes {};
  if (fd > STDERR_FILENO &&
      ::syscall(SYS_ioctl, fd, TCGETS, &attributes) == 0) {
    record("close", fd, false, 0);
  }
  return real_close(fd);
}
