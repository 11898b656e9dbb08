// Preloaded into mirolet by the tests: every reading of the wall clock is an
// hour earlier than the one before, as if the clock were stepped back while
// the line opens. The monotonic clock is left alone, so a run that times
// its open with it is unaffected, and one that used the wall clock prints a
// negative time.
#include <cerrno>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int real_clock_gettime(clockid_t clock, timespec *reading) {
  // With 64-bit time_t on a 32-bit target, timespec is the kernel's
  // 64-bit one, which only the clock_gettime64 system call fills.
#ifdef SYS_clock_gettime64
  return static_cast<int>(::syscall(SYS_clock_gettime64, clock, reading));
#else
  return static_cast<int>(::syscall(SYS_clock_gettime, clock, reading));
#endif
}

time_t steps_back = 0;

} // namespace

// The headers give this declaration the symbol that the tool's own calls
// use (__clock_gettime64 on 32-bit targets), so defining it interposes them.
extern "C" int clock_gettime(clockid_t clock, timespec *reading) {
  const int result = real_clock_gettime(clock, reading);
  if (result == 0 && clock == CLOCK_REALTIME) {
    reading->tv_sec -= 3600 * ++steps_back;
  }
  return result;
}
