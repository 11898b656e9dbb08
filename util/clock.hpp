#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

// The run's sense of time: how long the open took, the one-second wait and
// the stamp on a failure line.
namespace mirolet {

// A clock reading in whole milliseconds: seconds * 1000 plus the
// nanoseconds cut (not rounded) to milliseconds.
[[nodiscard]] std::int64_t whole_millis(const timespec &reading);

// A reading of the monotonic clock: the difference of two never goes
// negative, whatever happens to the wall clock in between.
[[nodiscard]] timespec monotonic_now();

// Whole milliseconds from before to after, each reading cut to whole
// milliseconds first: an open shorter than a millisecond that straddles a
// millisecond boundary takes 1 ms, one that does not takes 0.
[[nodiscard]] std::int64_t elapsed_millis(const timespec &before,
                                          const timespec &after);

// Sleeps one full second and gives true. A signal that interrupts the
// sleep does not shorten it: the wait resumes until the same deadline as
// long as resume() says so; when it says no, gives false at once.
[[nodiscard]] bool sleep_one_second(const std::function<bool()> &resume);

// "YYYY/MM/DD HH:MM:SS" of when, in the local time zone.
[[nodiscard]] std::string local_stamp(std::time_t when);

} // namespace mirolet
