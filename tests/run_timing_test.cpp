// What a run asks of the kernel about time, read from timing_preload's
// log instead of timing the run: the timer's bounds and the pauses between
// attempts.
#include "harness.hpp"

#include <sys/file.h>
#include <thread>

namespace {

// The bound is 5 s from the sending line on, as the failure line says, and
// the close gets 1 s more: the watchdog's timer is set for exactly that,
// counted from the clock reading just before, then ticks every 50 ms.
// Nothing else sets it in a run that no signal ends.
TEST(Timing, TheTimerGivesTheSendFiveSecondsAndTheCloseOne) {
  Pty pty;
  TimingLog log;
  const Outcome outcome =
      run({.args = {pty.path, "5"}, .extra_env = log.env()});
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(pty.received(1s), "5");
  EXPECT_EQ(log.lines("deadline"),
            (std::vector<std::string>{"deadline 5000000000 50000000",
                                      "deadline 1000000000 50000000"}))
      << log.text();
  EXPECT_EQ(log.lines("timer"), std::vector<std::string>{}) << log.text();
}

// A transmitter still busy after the drain is asked again every 2 ms: one
// pause of at most 2 ms after each busy answer, and none after the empty
// one, so the run ends at most 2 ms after the byte has left.
TEST(Timing, AsksTheTransmitterAgainEveryTwoMilliseconds) {
  Pty pty;
  TimingLog log;
  std::array<char, 32> pattern{"/tmp/mirolet-lsr-XXXXXX"};
  const int fd = ::mkstemp(pattern.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string answers_path = pattern.data();
  auto env = log.env({LSR_PRELOAD});
  env.push_back("MIROLET_FAKE_LSR=busy 300");
  env.push_back("MIROLET_LSR_LOG=" + answers_path);
  const Outcome outcome = run({.args = {pty.path, "2"}, .extra_env = env});
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(pty.received(1s), "2");

  std::vector<std::string> answers;
  std::ifstream file{answers_path};
  for (std::string line; std::getline(file, line);) {
    answers.push_back(line);
  }
  ::unlink(answers_path.c_str());
  ASSERT_GE(answers.size(), 2U);
  EXPECT_EQ(answers.back(), "empty");
  const auto busy = std::count(answers.begin(), answers.end(), "busy");
  EXPECT_EQ(busy, static_cast<long>(answers.size()) - 1);
  const auto pauses = log.pauses();
  EXPECT_EQ(static_cast<long>(pauses.size()), busy) << log.text();
  for (const std::int64_t pause : pauses) {
    EXPECT_GT(pause, 0) << log.text();
    EXPECT_LE(pause, 2'000'000) << log.text();
  }
}

// While the line is held, --wait tries it again at least every 100 ms, as
// documented: each pause between two attempts is at most that, and never
// none, which would spin.
TEST(Timing, TriesAHeldLineAgainAtLeastEvery100Ms) {
  Pty pty;
  Fd holder{::open(pty.path.c_str(), O_RDWR | O_NOCTTY)};
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  TimingLog log;
  Child child{
      {.args = {"--wait", "60", pty.path, "R"}, .extra_env = log.env()}};
  EXPECT_EQ(child.next_line(), line1(pty.path, "R"));
  const auto deadline = Clock::now() + 30s;
  while (log.pauses().size() < 3 && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(log.pauses().size(), 3U) << "too few attempts in 30 s";
  ASSERT_EQ(holder.close(), 0);
  const Outcome outcome = child.finish();
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(pty.received(1s), "R");
  for (const std::int64_t pause : log.pauses()) {
    EXPECT_GT(pause, 0) << log.text();
    EXPECT_LE(pause, 100'000'000) << log.text();
  }
}

} // namespace
