// In-process checks of the one way the run writes its own text.
#include "output.hpp"

#include "serial/fd.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stop_token>
#include <string>
#include <thread>
#include <unistd.h>

namespace mirolet {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() {
    std::array<int, 2> ends{-1, -1};
    EXPECT_EQ(::pipe(ends.data()), 0);
    read_end = serial::Fd{ends[0]};
    write_end = serial::Fd{ends[1]};
  }
  serial::Fd read_end;
  serial::Fd write_end;
};

// SIGUSR1 interrupts system calls instead of ending the process, as a
// caught termination signal does in the run.
class Interruptible : public testing::Test {
protected:
  void SetUp() override {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved_), 0);
  }
  void TearDown() override { ::sigaction(SIGUSR1, &saved_, nullptr); }

private:
  struct sigaction saved_ {};
};

// More than a pipe holds, read slowly while signals keep cutting the
// writes short: every byte arrives, once and in order.
TEST_F(Interruptible, WritesTheRestAfterShortWritesAndSignals) {
  Pipe pipe;
  std::string text;
  for (int i = 0; text.size() < 256 * 1024; ++i) {
    text += std::to_string(i) + ' ';
  }
  const pthread_t writer = ::pthread_self();
  std::string received;
  std::jthread reader{[&] {
    std::array<char, 1000> buffer{};
    for (ssize_t got = 0; (got = ::read(pipe.read_end.get(), buffer.data(),
                                        buffer.size())) > 0;) {
      received.append(buffer.data(), static_cast<std::size_t>(got));
      ::pthread_kill(writer, SIGUSR1);
    }
  }};
  EXPECT_EQ(write_text(pipe.write_end.get(), text), 0);
  (void)pipe.write_end.close();
  reader.join();
  EXPECT_TRUE(received == text) << received.size() << " of " << text.size();
}

// A pipe nobody reads: the write blocks until a signal, and then ends
// because the run has been told to stop, not when the pipe drains.
TEST_F(Interruptible, StopsRetryingOnceStopped) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  while (::write(pipe.write_end.get(), block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, 0), 0);

  std::atomic<bool> stop{false};
  const pthread_t writer = ::pthread_self();
  std::jthread signaller{[&](std::stop_token done) {
    // An interruption before the stop must be resumed, one after it not.
    for (int i = 0; i < 500 && !done.stop_requested(); ++i) {
      std::this_thread::sleep_for(10ms);
      stop = i >= 5;
      ::pthread_kill(writer, SIGUSR1);
    }
    // So that a fault cannot hang the suite: the pipe drains after 5 s.
    if (!done.stop_requested()) {
      std::array<char, 65536> buffer{};
      (void)!::read(pipe.read_end.get(), buffer.data(), buffer.size());
    }
  }};
  EXPECT_EQ(
      write_text(pipe.write_end.get(), "line\n", [&] { return stop.load(); }),
      EINTR);
  EXPECT_TRUE(stop.load()) << "gave up on a signal before being stopped";
  signaller.request_stop();
}

TEST(WriteText, WritesNothingOnceStopped) {
  Pipe pipe;
  EXPECT_EQ(write_text(pipe.write_end.get(), "line\n", [] { return true; }),
            EINTR);
  ASSERT_EQ(::fcntl(pipe.read_end.get(), F_SETFL, O_NONBLOCK), 0);
  char byte = 0;
  EXPECT_LT(::read(pipe.read_end.get(), &byte, 1), 0);
}

TEST(WriteText, GivesTheErrnoOfAFailedWrite) {
  const serial::Fd full{::open("/dev/full", O_WRONLY | O_CLOEXEC)};
  ASSERT_TRUE(full.is_open());
  EXPECT_EQ(write_text(full.get(), "line\n"), ENOSPC);

  Pipe pipe;
  (void)pipe.read_end.close();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  EXPECT_EQ(write_text(pipe.write_end.get(), "line\n"), EPIPE);
  ::sigaction(SIGPIPE, &saved, nullptr);
}

} // namespace
} // namespace mirolet
