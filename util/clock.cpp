#include "util/clock.hpp"

#include <array>
#include <cerrno>

// Stamps and clock readings must survive 2038 on 32-bit boards too.
static_assert(sizeof(std::time_t) == 8,
              "build with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64");

namespace mirolet {

std::int64_t whole_millis(const timespec &reading) {
  return static_cast<std::int64_t>(reading.tv_sec) * 1000 +
         static_cast<std::int64_t>(reading.tv_nsec) / 1'000'000;
}

timespec monotonic_now() {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

std::int64_t elapsed_millis(const timespec &before, const timespec &after) {
  return whole_millis(after) - whole_millis(before);
}

bool sleep_one_second(const std::function<bool()> &resume) {
  timespec deadline{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 1;
  // An absolute deadline makes resuming after a signal exact: no remainder
  // arithmetic, no drift from repeated interruptions.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline,
                           nullptr) == EINTR) {
    if (!resume()) {
      return false;
    }
  }
  return true;
}

std::string local_stamp(std::time_t when) {
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) {
    return "0000/00/00 00:00:00";
  }
  std::array<char, 32> text{};
  const std::size_t length =
      std::strftime(text.data(), text.size(), "%Y/%m/%d %H:%M:%S", &local);
  return {text.data(), length};
}

} // namespace mirolet
