// Preloaded into mirolet by the tests: the one-second wait, the run's one
// clock_nanosleep, lasts until a signal cuts it short, so that a signal the
// test sends once line 3 is out finds the run in its wait however slowly
// either of them is scheduled. A wait resumed after that signal is over at
// once, as if its second had passed: a signal that does not end the run
// lets it go on to the byte.
#include <cerrno>
#include <poll.h>
#include <time.h>

// The headers give this declaration the symbol that the tool's own calls
// use (__clock_nanosleep_time64 on 32-bit targets), so defining it
// interposes them.
extern "C" int clock_nanosleep(clockid_t /*clock*/, int /*flags*/,
                               const struct timespec * /*until*/,
                               struct timespec * /*left*/) {
  static bool cut_short = false;
  if (cut_short) {
    return 0;
  }
  // Returns only once a handler has run.
  while (::ppoll(nullptr, 0, nullptr, nullptr) == 0) {
  }
  cut_short = true;
  return EINTR;
}
