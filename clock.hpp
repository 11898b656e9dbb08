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

// The monotonic clock in whole milliseconds. Differences of two readings
// never go negative, whatever happens to the wall clock in between.
[[nodiscard]] std::int64_t monotonic_millis();

// Sleeps one full second and gives true. A signal that interrupts the
// sleep does not shorten it: the wait resumes until the same deadline as
// long as resume() says so; when it says no, gives false at once.
[[nodiscard]] bool sleep_one_second(const std::function<bool()> &resume);

// "YYYY/MM/DD HH:MM:SS" of when, in the local time zone.
[[nodiscard]] std::string local_stamp(std::time_t when);

} // namespace mirolet
