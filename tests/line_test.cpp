// In-process checks of the serial line: descriptors never outlive a Line.
#include "serial/line.hpp"

#include "pty.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace serial {
namespace {

// The descriptor that opendir itself holds is listed too, so the result is one higher than the
// caller's own count. That cancels out as long as results are only compared with each other, as
// the tests do.
int open_descriptor_count() {
  int count = 0;
  DIR *dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  while (const dirent *entry = ::readdir(dir)) {
    count += entry->d_name[0] != '.' ? 1 : 0;
  }
  ::closedir(dir);
  return count;
}

class FailedOpen : public testing::TestWithParam<const char *> {};

// The count is taken while the failed result is still in scope, so a descriptor kept inside the
// error would show up as well.
TEST_P(FailedOpen, LeavesNothingOpen) {
  const int before = open_descriptor_count();
  const auto line = Line::open(GetParam());
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(open_descriptor_count(), before);
}

// The paths fail for different reasons: one does not exist, one is a directory, and /dev/null can
// be opened but is no terminal, so a descriptor obtained before that is noticed must be given
// back.
INSTANTIATE_TEST_SUITE_P(Paths, FailedOpen,
                         testing::Values("/nonexistent/mirolet-device", "/",
                                         "/dev/null"));

TEST(Line, CloseReleasesEveryDescriptorAndIsIdempotent) {
  const Pty pty;

  const int before = open_descriptor_count();
  auto line = Line::open(pty.path);
  ASSERT_TRUE(line.has_value()) << render(line.error());
  // Device and both ends of the pipe.
  EXPECT_EQ(open_descriptor_count(), before + 3);
  EXPECT_TRUE(line->close().has_value());
  EXPECT_FALSE(line->is_open());
  EXPECT_EQ(open_descriptor_count(), before);
  EXPECT_TRUE(line->close().has_value());
}

TEST(Line, DestructorAndMoveCloseExactlyOnce) {
  const Pty pty;

  const int before = open_descriptor_count();
  {
    auto first = Line::open(pty.path);
    ASSERT_TRUE(first.has_value());
    Line moved = std::move(*first);
    EXPECT_FALSE(first->is_open());
    EXPECT_TRUE(moved.is_open());
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(Line, FailedWriteAndDrainReportTheirKind) {
  Pty pty;
  auto line = Line::open(pty.path);
  ASSERT_TRUE(line.has_value());
  (void)pty.master.close(); // hangs up the line

  const std::array byte{std::byte{'x'}};
  const auto written = line->write(byte);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(render(written.error()),
            "error writing to serial port: input/output error");
  const auto drained =
      line->drain({}, std::chrono::steady_clock::now() + std::chrono::hours{1});
  ASSERT_FALSE(drained.has_value());
  EXPECT_EQ(render(drained.error()).rfind("error draining serial port: ", 0),
            0U);
}

// A pseudo-terminal has no transmitter to ask about: once the drain has
// returned, it cannot tell more, and says so at once rather than waiting
// for the bound (an hour here, which a wait would make the test's timeout).
TEST(Line, APseudoTerminalCannotTellMoreThanItsDrain) {
  const Pty pty;
  auto line = Line::open(pty.path);
  ASSERT_TRUE(line.has_value());
  const std::array byte{std::byte{'x'}};
  ASSERT_EQ(line->write(byte), 1U);
  const auto drained =
      line->drain({}, std::chrono::steady_clock::now() + std::chrono::hours{1});
  ASSERT_TRUE(drained.has_value()) << render(drained.error());
  EXPECT_EQ(*drained, Drained::cannot_tell);
  std::array<char, 4> got{};
  EXPECT_EQ(::read(pty.master.get(), got.data(), got.size()), 1);
  EXPECT_EQ(got[0], 'x');
}

} // namespace
} // namespace serial
