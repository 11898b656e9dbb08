// In-process checks of the one way the run writes its own text.
#include "util/output.hpp"

#include "util/fd.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <ostream>
#include <pthread.h>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace mirolet {
namespace {

using namespace std::chrono_literals;

// Runs the text-writing helpers against real pipes, sockets and files and compares their results
// with what the kernel reports. The write tests share this pipe, and the two driven by signals
// also need the fixture's SIGUSR1 handler, which a second thread triggers while the test's own
// thread sits in write_text. The journal tests follow the order a caller needs: a "DEV:INO" text
// is parsed, matched against a descriptor's fstat, and the resulting kind of stream decides
// whether error lines get a mark.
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
  // The handler does nothing, but it has to be a real function: an ignored signal would not
  // interrupt a blocked write. With sa_flags left at zero there is no SA_RESTART, so the kernel
  // returns EINTR or a short count to the caller instead of resuming the call itself.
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
  // Consecutive numbers make each stretch of the text different, so a lost, repeated or swapped
  // piece shows up in the comparison, which a run of one letter would hide. 256 KiB is four times
  // the usual 64 KiB pipe.
  for (int i = 0; text.size() < 256 * 1024; ++i) {
    text += std::to_string(i) + ' ';
  }
  // Taken before the reader starts, so that its signals go to the thread inside write_text; a
  // signal sent to the process as a whole could land on the reader instead.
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
  // The reader's loop ends only when read returns 0, which needs the write end closed first;
  // joining before that close would wait forever.
  reader.join();
  // Compared as a bool so that a failure prints two sizes rather than two texts of 256 KiB.
  EXPECT_TRUE(received == text) << received.size() << " of " << text.size();
}

// A pipe nobody reads: the write blocks until a signal, and then ends
// because the run has been told to stop, not when the pipe drains.
TEST_F(Interruptible, StopsRetryingOnceStopped) {
  Pipe pipe;
  // Non-blocking only while filling, so that the loop ends with a failed write once the pipe is
  // full. Blocks of 4096 bytes pack a 64 KiB pipe exactly, 16 of them, leaving no room for the
  // five bytes written later.
  ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  while (::write(pipe.write_end.get(), block.data(), block.size()) > 0) {
  }
  // Back to blocking mode; otherwise write_text would meet EAGAIN at once and never wait for a
  // signal.
  ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, 0), 0);

  std::atomic<bool> stop{false};
  const pthread_t writer = ::pthread_self();
  // Declared after the pipe and the flag it uses, so its destructor joins the thread before either
  // of them goes away.
  std::jthread signaller{[&](std::stop_token done) {
    // An interruption before the stop must be resumed, one after it not.
    for (int i = 0; i < 500 && !done.stop_requested(); ++i) {
      std::this_thread::sleep_for(10ms);
      // Set before the signal is sent, so the write that this signal interrupts already sees the
      // new value. Rounds 0 to 4 interrupt with stop false, and round 5, after about 60 ms, is the
      // first with it true. Later rounds keep signalling in case one arrives just before the write
      // blocks.
      stop = i >= 5;
      ::pthread_kill(writer, SIGUSR1);
    }
    // So that a fault cannot hang the suite: the pipe drains after 5 s.
    if (!done.stop_requested()) {
      // Reached after 500 rounds of 10 ms without a stop request. Making room lets the blocked
      // write finish, so the test fails on its result instead of hanging.
      std::array<char, 65536> buffer{};
      (void)!::read(pipe.read_end.get(), buffer.data(), buffer.size());
    }
  }};
  EXPECT_EQ(
      write_text(pipe.write_end.get(), "line\n", [&] { return stop.load(); }),
      EINTR);
  // EINTR alone could also come from giving up at one of the first five signals; the flag tells
  // the two apart.
  EXPECT_TRUE(stop.load()) << "gave up on a signal before being stopped";
  signaller.request_stop();
}

TEST(WriteText, WritesNothingOnceStopped) {
  Pipe pipe;
  // The empty pipe has room, so a write would succeed here; EINTR therefore comes from the stop
  // check and not from a signal.
  EXPECT_EQ(write_text(pipe.write_end.get(), "line\n", [] { return true; }),
            EINTR);
  // The write end is still open, so a blocking read of the empty pipe would hang. Non-blocking, it
  // returns -1 if nothing was written and 1 if a byte got through.
  ASSERT_EQ(::fcntl(pipe.read_end.get(), F_SETFL, O_NONBLOCK), 0);
  char byte = 0;
  EXPECT_LT(::read(pipe.read_end.get(), &byte, 1), 0);
}

TEST(WriteText, GivesTheErrnoOfAFailedWrite) {
  // Linux fails every write to this device with ENOSPC, which gives a full disk without filling
  // one.
  const serial::Fd full{::open("/dev/full", O_WRONLY | O_CLOEXEC)};
  ASSERT_TRUE(full.is_open());
  EXPECT_EQ(write_text(full.get(), "line\n"), ENOSPC);

  Pipe pipe;
  (void)pipe.read_end.close();
  // Writing to a pipe without a reader raises SIGPIPE, whose default action would end the test
  // process before EPIPE could be returned.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  EXPECT_EQ(write_text(pipe.write_end.get(), "line\n"), EPIPE);
  ::sigaction(SIGPIPE, &saved, nullptr);
}

// The largest values below are written out for 64-bit device and inode
// numbers, which every build has (glibc with _FILE_OFFSET_BITS=64, musl).
static_assert(sizeof(dev_t) == 8 && sizeof(ino_t) == 8);

// An empty stream means that the text must be refused; otherwise it holds the two numbers
// expected.
struct StreamCase {
  const char *name;
  std::string_view text;
  std::optional<StreamId> stream;
};
void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

class JournalStream : public testing::TestWithParam<StreamCase> {};

TEST_P(JournalStream, NamesAStreamOnlyByTwoDecimalNumbers) {
  const auto parsed = parse_journal_stream(GetParam().text);
  // Has to be an ASSERT: the lines below dereference the expected stream whenever parsing
  // succeeded, which is valid only if both sides agree that there is one.
  ASSERT_EQ(parsed.has_value(), GetParam().stream.has_value())
      << "'" << GetParam().text << "'";
  if (parsed) {
    EXPECT_EQ(parsed->device, GetParam().stream->device);
    EXPECT_EQ(parsed->inode, GetParam().stream->inode);
  }
}

// 2^64 - 1, the top of the range. The cases ending in 616 are one more and must be refused, not
// wrapped round to 0.
constexpr std::uint64_t largest = 18'446'744'073'709'551'615U;

INSTANTIATE_TEST_SUITE_P(
    Values, JournalStream,
    testing::Values(
        StreamCase{"plain", "1:2", StreamId{1, 2}},
        StreamCase{"zeros", "0:0", StreamId{0, 0}},
        StreamCase{"as_systemd_writes_it", "64769:2131", StreamId{64769, 2131}},
        StreamCase{"leading_zeros", "007:08", StreamId{7, 8}},
        StreamCase{"largest_device", "18446744073709551615:1",
                   StreamId{largest, 1}},
        StreamCase{"largest_inode", "1:18446744073709551615",
                   StreamId{1, largest}},
        StreamCase{"empty", "", std::nullopt},
        StreamCase{"colon_alone", ":", std::nullopt},
        StreamCase{"no_colon", "12", std::nullopt},
        StreamCase{"no_inode", "1:", std::nullopt},
        StreamCase{"no_device", ":1", std::nullopt},
        StreamCase{"three_numbers", "1:2:3", std::nullopt},
        StreamCase{"two_colons", "1::2", std::nullopt},
        StreamCase{"blank_before", " 1:2", std::nullopt},
        StreamCase{"blank_after", "1:2 ", std::nullopt},
        StreamCase{"blank_after_device", "1 :2", std::nullopt},
        StreamCase{"blank_before_inode", "1: 2", std::nullopt},
        StreamCase{"newline_after", "1:2\n", std::nullopt},
        StreamCase{"nul_after", std::string_view{"1:2\0", 4}, std::nullopt},
        StreamCase{"minus_device", "-1:2", std::nullopt},
        StreamCase{"minus_inode", "1:-2", std::nullopt},
        StreamCase{"plus_device", "+1:2", std::nullopt},
        StreamCase{"plus_inode", "1:+2", std::nullopt},
        StreamCase{"semicolon", "1;2", std::nullopt},
        StreamCase{"hex_device", "0x1:2", std::nullopt},
        StreamCase{"hex_inode", "1:0x2", std::nullopt},
        StreamCase{"text_after", "1:2x", std::nullopt},
        StreamCase{"text_after_device", "1x:2", std::nullopt},
        StreamCase{"device_too_large", "18446744073709551616:1", std::nullopt},
        StreamCase{"inode_too_large", "1:18446744073709551616", std::nullopt},
        StreamCase{"far_too_large", "1:99999999999999999999999999999",
                   std::nullopt}),
    [](const auto &info) { return std::string{info.param.name}; });

// The "DEV:INO" of what fd is, formatted here as systemd does, from the
// test's own fstat.
std::string stream_of(int fd) {
  struct stat status {};
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns a string.
  EXPECT_EQ(::fstat(fd, &status), 0);
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// Another device, or another inode, than the one fd is on.
std::string beside(int fd, int device_step, int inode_step) {
  struct stat status {};
  EXPECT_EQ(::fstat(fd, &status), 0);
  // Callers step one number by 1 and the other by 0, so exactly one half of the name stays right:
  // for a descriptor on 5:40, steps 0 and 1 give "5:41".
  return std::to_string(status.st_dev + device_step) + ":" +
         std::to_string(status.st_ino + inode_step);
}

TEST(ErrorStream, IsTheJournalOnlyWhereTheDescriptorIsTheNamedStream) {
  Pipe journal;
  const int fd = journal.write_end.get();
  EXPECT_EQ(error_stream(fd, stream_of(fd).c_str()), ErrorStream::journal);

  // A null pointer is what getenv gives for an unset variable.
  EXPECT_EQ(error_stream(fd, nullptr), ErrorStream::plain) << "unset";
  EXPECT_EQ(error_stream(fd, ""), ErrorStream::plain);
  // The right name with one character added must not match, so a comparison of the beginning alone
  // would fail here.
  EXPECT_EQ(error_stream(fd, (stream_of(fd) + "x").c_str()),
            ErrorStream::plain);
  EXPECT_EQ(error_stream(fd, (" " + stream_of(fd)).c_str()),
            ErrorStream::plain);
  EXPECT_EQ(error_stream(fd, beside(fd, 1, 0).c_str()), ErrorStream::plain)
      << "the inode alone matches";
  EXPECT_EQ(error_stream(fd, beside(fd, 0, 1).c_str()), ErrorStream::plain)
      << "the device alone matches";

  Pipe other;
  EXPECT_EQ(error_stream(other.write_end.get(), stream_of(fd).c_str()),
            ErrorStream::plain);

  // What systemd really connects: one end of a stream socket to journald.
  std::array<int, 2> ends{-1, -1};
  // The two ends of a socket pair have inodes of their own, so the name of one end must not match
  // the other, although they are connected.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()),
            0);
  const serial::Fd ours{ends[0]};
  const serial::Fd journald{ends[1]};
  EXPECT_EQ(error_stream(ours.get(), stream_of(ours.get()).c_str()),
            ErrorStream::journal);
  EXPECT_EQ(error_stream(ours.get(), stream_of(journald.get()).c_str()),
            ErrorStream::plain);
  EXPECT_EQ(error_stream(-1, stream_of(fd).c_str()), ErrorStream::plain)
      << "no descriptor";
}

TEST(ErrorStream, IsPlainForAFileOrDevNullThatTheVariableDoesNotName) {
  Pipe journal;
  const std::string named = stream_of(journal.write_end.get());

  // A writable array, because mkstemp replaces the X's in place and unlink then needs the
  // resulting name. The file stays usable through its descriptor after the unlink.
  std::array<char, 32> pattern{"/tmp/mirolet-output-XXXXXX"};
  const serial::Fd file{::mkstemp(pattern.data())};
  ASSERT_TRUE(file.is_open());
  ::unlink(pattern.data());
  EXPECT_EQ(error_stream(file.get(), named.c_str()), ErrorStream::plain);

  const serial::Fd null{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  ASSERT_TRUE(null.is_open());
  EXPECT_EQ(error_stream(null.get(), named.c_str()), ErrorStream::plain);
  EXPECT_EQ(error_stream(null.get(), nullptr), ErrorStream::plain);
}

TEST(ErrorText, MarksEveryLineForTheJournalAndNothingElsewhere) {
  // Two lines in one text, since the mark belongs to each line and not to each call: "<3>" is the
  // prefix by which journald reads a line's priority, here error.
  const std::string usage = "usage: mirolet DEVICE DATA\nmirolet: DATA is "
                            "missing\n";
  EXPECT_EQ(error_text(usage, ErrorStream::journal),
            "<3>usage: mirolet DEVICE DATA\n<3>mirolet: DATA is missing\n");
  EXPECT_EQ(error_text(usage, ErrorStream::plain), usage);

  const std::string failure = "2027/01/02 11:00:22 Serial port busy\n";
  EXPECT_EQ(error_text(failure, ErrorStream::journal),
            "<3>2027/01/02 11:00:22 Serial port busy\n");
  EXPECT_EQ(error_text(failure, ErrorStream::plain), failure);

  // A last line without a newline is marked too, and no newline is added to it.
  EXPECT_EQ(error_text("unfinished", ErrorStream::journal), "<3>unfinished");
  // The blank line in the middle gets its own mark, while a newline that ends the text, as in the
  // cases above, is not followed by another.
  EXPECT_EQ(error_text("a\n\nb", ErrorStream::journal), "<3>a\n<3>\n<3>b");
  EXPECT_EQ(error_text("", ErrorStream::journal), "");
}

} // namespace
} // namespace mirolet
