/*
 * Checks the time helpers: cutting a reading to whole milliseconds, the difference of two
 * readings, and the local time stamp. The first two run over tables. The stamp test changes TZ for
 * the whole process and puts it back at the end, so no other thread may use the environment
 * meanwhile.
 */
#include "util/clock.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace mirolet {
namespace {

struct MillisCase {
  timespec reading;
  std::int64_t millis;
};

void PrintTo(const MillisCase &c, std::ostream *os) { *os << c.millis; }

class WholeMillis : public testing::TestWithParam<MillisCase> {};

TEST_P(WholeMillis, CutsNanosecondsWithoutRounding) {
  EXPECT_EQ(whole_millis(GetParam().reading), GetParam().millis);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, WholeMillis,
    testing::Values(MillisCase{{0, 0}, 0}, MillisCase{{0, 999'999}, 0},
                    MillisCase{{0, 1'000'000}, 1},
                    MillisCase{{12, 999'999'999}, 12'999},
                    // Beyond 32 bits: the count must not wrap on any board.
                    MillisCase{{4'000'000'000, 500'000'000},
                               4'000'000'000'500}));

struct ElapsedCase {
  const char *name;
  timespec before;
  timespec after;
  std::int64_t millis;
};
void PrintTo(const ElapsedCase &c, std::ostream *os) { *os << c.name; }

class ElapsedMillis : public testing::TestWithParam<ElapsedCase> {};

// Cutting first can move the result almost 1 ms either way from the true gap. In the seconds case
// 5250 is taken from 7249, which gives 1999.
TEST_P(ElapsedMillis, CutsEachReadingBeforeTheSubtraction) {
  EXPECT_EQ(elapsed_millis(GetParam().before, GetParam().after),
            GetParam().millis);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, ElapsedMillis,
    testing::Values(
        // 0.2 ms apart across a millisecond boundary: 1, not 0.
        ElapsedCase{"straddling", {5, 999'900'000}, {6, 100'000}, 1},
        // 0.9 ms apart within one millisecond: 0, not 1.
        ElapsedCase{"within", {5, 100'000}, {5, 999'000}, 0},
        ElapsedCase{"seconds", {5, 250'000'000}, {7, 249'999'999}, 1999},
        ElapsedCase{
            "beyond_32_bits", {0, 0}, {4'000'000'000, 0}, 4'000'000'000'000}),
    [](const auto &info) { return std::string{info.param.name}; });

TEST(LocalStamp, UsesTheLocalZoneAndFixedWidthFields) {
  const char *saved = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer from getenv. Afterwards saved
  // only tells an unset TZ from an empty one.
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("TZ", "UTC-2", 1); // POSIX sign: two hours east of UTC
  ::tzset();
  // 2026-03-04 22:05:09 UTC
  EXPECT_EQ(local_stamp(1772661909), "2026/03/05 00:05:09");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The same instant two hours further west, which falls on the day before.
  EXPECT_EQ(local_stamp(1772661909), "2026/03/04 22:05:09");
  if (saved != nullptr) {
    ::setenv("TZ", previous.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

} // namespace
} // namespace mirolet
