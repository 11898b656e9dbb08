// A run that sends: its progress lines, the one byte on the far side, the
// line's settings, the drain and the close, its standard streams, and the
// failures of a line that takes the byte badly or not at all.
#include "harness.hpp"
#include "scratch.hpp"

#include <fcntl.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace {

TEST(Run, AnnouncesEachStepAndSendsOneByteAfterTheWait) {
  Pty pty;
  TimingLog timing;
  Child child{{.args = {pty.path, "abc"}, .extra_env = timing.env()}};

  EXPECT_EQ(child.next_line(), line1(pty.path, "abc"));
  const auto took = child.next_line();
  ASSERT_TRUE(took.has_value());
  EXPECT_TRUE(std::regex_match(
      *took,
      std::regex{
          R"(mirolet :: took (0|[1-9]\d*) ms to establish connection to fan controller\.)"}))
      << *took;
  EXPECT_EQ(child.next_line(), line3);
  EXPECT_EQ(pty.received(), "") << "byte sent before the wait";
  // Held alone while open: an ordinary user's open is refused.
  EXPECT_FALSE(others_can_open(pty.path)) << "the line is not held exclusively";

  EXPECT_EQ(child.next_line(), line4);
  // Timed from before the fork, the lower bound holds however late the
  // test gets to run. What the wait asked for is its length: one sleep
  // until a second after the clock reading before it, no more.
  EXPECT_GE(Clock::now() - child.started(), 1s);
  EXPECT_EQ(timing.lines("sleep"), std::vector<std::string>{"sleep 1000000000"})
      << timing.text();

  EXPECT_EQ(child.next_line(), line5);
  // Drained and closed before line 5: the byte is already on the far side.
  EXPECT_EQ(pty.received(), "a");

  const Outcome outcome = child.finish();
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(exit_code(outcome.status), 0);
  EXPECT_EQ(pty.received(200ms), "") << "more than one byte sent";
  EXPECT_FALSE(locked(pty.path)) << "the lock outlived the run";
  EXPECT_TRUE(others_can_open(pty.path)) << "exclusive use not released";
}

// The drain is tcdrain: TCSBRK with 0 instead of 1 would send a 250 ms
// break, which corrupts what the controller reads, and a pseudo-terminal
// does not show. A run that sent its byte discards nothing.
TEST(Run, DrainsWithoutABreakAndDiscardsNothing) {
  Pty pty;
  CallLog log;
  const Outcome outcome =
      run({.args = {pty.path, "d"}, .extra_env = log.env()});
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(pty.received(1s), "d");
  const int drain = log.find({"tcdrain", "ioctl TCSBRK 1"});
  EXPECT_GE(drain, 0) << "no drain: " << log.text();
  EXPECT_LT(drain, log.find({"close"})) << log.text();
  EXPECT_EQ(log.find({"ioctl TCSBRK 0"}), -1) << "sent a break: " << log.text();
  EXPECT_EQ(log.find({"tcflush 0", "tcflush 1", "tcflush 2", "ioctl TCFLSH 0",
                      "ioctl TCFLSH 1", "ioctl TCFLSH 2"}),
            -1)
      << "discarded after a successful send: " << log.text();
}

// A close that the driver holds (a USB serial device waiting for output it
// cannot send) gets one second, then the run ends as if it had closed.
TEST(Run, GivesTheCloseOneSecond) {
  Pty pty;
  TimingLog timing;
  Child child{{.args = {pty.path, "c"},
               .extra_env = timing.env({CLOSE_BLOCKING_PRELOAD})}};
  ASSERT_NO_FATAL_FAILURE(expect_waiting(child, pty.path, "c"));
  EXPECT_EQ(child.next_line(3s), line4);
  const Outcome outcome = child.finish();
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(outcome.out, std::string{line5} + "\n");
  EXPECT_EQ(pty.received(1s), "c");
  // The one-second wait, then the second the close is given.
  EXPECT_GE(Clock::now() - child.started(), 2s);
  // Only the timer's tick ends the blocked close: the deadline set last
  // before it is the close's own second, not what was left of the send's
  // 5 s.
  EXPECT_EQ(timing.calls(), (std::vector<std::string>{
                                "sleep 1000000000",
                                "deadline 5000000000 50000000",
                                "deadline 1000000000 50000000",
                                "close",
                            }))
      << timing.text();
}

struct ByteCase {
  const char *name;
  std::vector<std::string> data_args;
  std::string byte;
  std::string shown; // DATA on line 1
};
void PrintTo(const ByteCase &c, std::ostream *os) { *os << c.name; }

class SentByte : public testing::TestWithParam<ByteCase> {};

TEST_P(SentByte, OnlyTheFirstOctetGoesOutUnchanged) {
  Pty pty;
  std::vector<std::string> args{pty.path};
  args.insert(args.end(), GetParam().data_args.begin(),
              GetParam().data_args.end());
  const Outcome outcome = run({.args = args});

  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  const std::string echoed = line1(pty.path, GetParam().shown) + "\n";
  EXPECT_EQ(outcome.out.substr(0, echoed.size()), echoed);
  EXPECT_EQ(pty.received(1s), GetParam().byte);
}

INSTANTIATE_TEST_SUITE_P(
    Data, SentByte,
    testing::Values(
        ByteCase{"ascii", {"abc"}, "a", "abc"},
        // UTF-8 "é": the first octet only.
        ByteCase{
            "multibyte", {"\xc3\xa9t\xc3\xa9"}, "\xc3", "\xc3\xa9t\xc3\xa9"},
        // Output processing would turn it into "\r\n"; line 1 shows it.
        ByteCase{"newline", {"\nx"}, "\n", "\\x0ax"},
        // Sent as it is, though line 1 must not let it reach a terminal.
        ByteCase{"escape", {"\x1b[2J"}, "\x1b", "\\x1b[2J"},
        ByteCase{"high_octet", {"\xff"}, "\xff", "\xff"},
        ByteCase{"extra_args_ignored", {"xyz", "second", "third"}, "x", "xyz"}),
    [](const auto &info) { return std::string{info.param.name}; });

// --byte: the value's one byte reaches the far side, a 0 as well, and
// line 1 shows it as it would show DATA of that one byte.
struct ValueCase {
  const char *name;
  std::vector<std::string> options; // before DEVICE, which is the last
  std::string byte;
  std::string shown; // on line 1
};
void PrintTo(const ValueCase &c, std::ostream *os) { *os << c.name; }

class ByteByValue : public testing::TestWithParam<ValueCase> {};

TEST_P(ByteByValue, ReachesTheFarSideAloneAndIsShownEscaped) {
  Pty pty;
  std::vector<std::string> args = GetParam().options;
  args.push_back(pty.path);
  const Outcome outcome = run({.args = args});

  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(first_lines(outcome.out, 1), line1(pty.path, GetParam().shown));
  EXPECT_NE(outcome.out.find(line5), std::string::npos) << outcome.out;
  // The run has ended and closed the line: all it sent is there to read.
  EXPECT_EQ(pty.received(1s), GetParam().byte);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ByteByValue,
    testing::Values(
        // A C0 control, DEL and a lone C1 byte: hex on line 1, as in DATA.
        ValueCase{"nul", {"--byte", "0"}, std::string(1, '\0'), "\\x00"},
        ValueCase{"del", {"--byte", "0x7f"}, "\x7f", "\\x7f"},
        ValueCase{"lone_c1", {"--byte=0x80"}, "\x80", "\\x80"},
        // No control: shown as it is, as DATA "\xff" is.
        ValueCase{"ff", {"--byte", "255"}, "\xff", "\xff"},
        ValueCase{"last_of_two_with_a_wait",
                  {"--byte", "0x41", "-w", "1", "--byte=0"},
                  std::string(1, '\0'),
                  "\\x00"}),
    [](const auto &info) { return std::string{info.param.name}; });

// Where CIBAUD keeps the input speed; the kernel's IBSHIFT, which glibc
// does not export.
constexpr int input_speed_shift = 16;

TEST(Run, LeavesTheLineRawAt115200EightNOneWithOtherBitsUntouched) {
  Pty pty;
  termios wrong = pty.attributes();
  wrong.c_cflag = B9600 | (B4800 << input_speed_shift) | CS7 | PARENB | PARODD |
                  CMSPAR | CSTOPB | CRTSCTS | HUPCL;
  wrong.c_iflag = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR |
                  IGNCR | ICRNL | IUCLC | IXON | IXANY | IXOFF | IMAXBEL |
                  IUTF8;
  wrong.c_oflag = OPOST | ONLCR;
  wrong.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL |
                  ECHOPRT | ECHOKE | IEXTEN | XCASE | NOFLSH;
  wrong.c_cc[VMIN] = 0;
  wrong.c_cc[VTIME] = 7;
  ASSERT_EQ(::tcsetattr(pty.slave.get(), TCSANOW, &wrong), 0);
  const tcflag_t input_speed_before = pty.attributes().c_cflag & CIBAUD;
  if (emulator_command().empty()) {
    // The pty driver forces CS8, CREAD and no PARENB on every write, so
    // those three are shown on real UARTs only; everything else must stick.
    constexpr tcflag_t forced = CSIZE | PARENB | CREAD;
    ASSERT_EQ(pty.attributes().c_cflag & ~forced, wrong.c_cflag & ~forced);
  } else {
    // qemu-user copies termios through per-bit tables with no entry for
    // CIBAUD or CMSPAR: neither this test nor the emulated tool can see or
    // keep them, so only a real kernel can show CIBAUD kept. Should a newer
    // qemu carry them, this fails and the native assertion above applies.
    EXPECT_EQ(input_speed_before, 0U) << "the emulator now carries CIBAUD";
  }

  const Outcome outcome = run({.args = {pty.path, "\n"}});
  ASSERT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(pty.received(1s), "\n");

  const termios t = pty.attributes();
  EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(B115200));
  EXPECT_EQ(t.c_cflag & CIBAUD, input_speed_before);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS), 0U);
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL | HUPCL),
            static_cast<tcflag_t>(CREAD | CLOCAL | HUPCL));
  EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IMAXBEL | IUTF8));
  EXPECT_EQ(t.c_oflag, static_cast<tcflag_t>(ONLCR));
  EXPECT_EQ(t.c_lflag, static_cast<tcflag_t>(XCASE | NOFLSH));
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST(Run, FarSideHangingUpDuringTheWaitIsAFailure) {
  Pty pty;
  Child child{{.args = {pty.path, "x"}}};
  ASSERT_NO_FATAL_FAILURE(expect_waiting(child, pty.path, "x"));
  (void)pty.master.close();

  const Outcome outcome = child.finish();
  EXPECT_EQ(outcome.out, std::string{line4} + "\n");
  expect_stamped(outcome.err, "error writing to serial port: " + io_error);
  EXPECT_EQ(exit_code(outcome.status), 1);
}

TEST(Run, WithStandardOutputClosedOnlyTheDataByteReachesTheLine) {
  Pty pty;
  const Outcome outcome = run({.args = {pty.path, "z"}, .stdout_closed = true});
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(pty.received(1s), "z");
}

TEST(Run, BrokenOutputPipeEndsTheRunBeforeTheOpen) {
  Pty pty;
  const termios before = pty.attributes();
  const Outcome outcome =
      run({.args = {pty.path, "x"}, .stdout_reader_gone = true});
  ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.status;
  EXPECT_EQ(WTERMSIG(outcome.status), SIGPIPE);
  EXPECT_EQ(pty.attributes().c_cflag, before.c_cflag) << "the line was opened";
  EXPECT_EQ(pty.received(200ms), "");
}

TEST(Run, ReaderLeavingAfterTheFirstLineDoesNotStopTheByte) {
  Pty pty;
  Child child{{.args = {pty.path, "h"}}};
  EXPECT_EQ(child.next_line(), line1(pty.path, "h"));
  child.close_stdout();
  const Outcome outcome = child.finish();
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.status << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(pty.received(1s), "h");
}

struct StalledCase {
  const char *name;
  // Blocked by the parent before the exec.
  std::vector<int> blocked;
};
void PrintTo(const StalledCase &c, std::ostream *os) { *os << c.name; }

class StalledLine : public testing::TestWithParam<StalledCase> {};

TEST_P(StalledLine, GivesUpOnALineThatNeverTakesTheByte) {
  Pty pty;
  CallLog log;
  TimingLog timing;
  auto env = log.env();
  env[0] = std::string{"LD_PRELOAD="} + TIMING_PRELOAD + ":" + CALL_LOG_PRELOAD;
  env.push_back(timing.variable());
  // Output suspended: the write blocks as on a controller that never reads.
  ASSERT_EQ(::tcflow(pty.slave.get(), TCOOFF), 0);
  Child child{{.args = {pty.path, "x"},
               .extra_env = env,
               .blocked_signals = GetParam().blocked}};
  ASSERT_NO_FATAL_FAILURE(expect_waiting(child, pty.path, "x"));
  // Before the write, which blocks: line 4 announces it, it does not
  // follow it (the write only gives up 5 s later).
  EXPECT_EQ(child.next_line(3s), line4);

  const Outcome outcome = child.finish();
  // The 5 s start with the write, after the one-second wait: a lower bound
  // from before the fork, which no scheduling delay can break. The bound
  // itself is what the timer was given: 5 s for the send, as the failure
  // line says, and then 1 s for the close.
  EXPECT_GE(Clock::now() - child.started(), 6s);
  EXPECT_EQ(timing.calls(), (std::vector<std::string>{
                                "sleep 1000000000",
                                "deadline 5000000000 50000000",
                                "deadline 1000000000 50000000",
                                "close",
                            }))
      << timing.text();
  EXPECT_EQ(exit_code(outcome.status), 1);
  EXPECT_EQ(outcome.out, "");
  expect_stamped(outcome.err,
                 "error writing to serial port: timed out after 5 s");
  EXPECT_FALSE(locked(pty.path)) << "the lock outlived the run";
  EXPECT_TRUE(others_can_open(pty.path)) << "the claim outlived the run";
  expect_discarded_before_close(log);
}

INSTANTIATE_TEST_SUITE_P(
    Parents, StalledLine,
    testing::Values(StalledCase{"plain", {}},
                    // As a parent that takes its alarms (and any other
                    // signal, real-time ones included) with sigwait or
                    // signalfd passes them on.
                    StalledCase{"alarm_and_every_other_signal_blocked",
                                {SIGALRM, SIGINT, SIGTERM, SIGHUP, SIGUSR1,
                                 SIGRTMIN, SIGRTMIN + 1, SIGRTMIN + 2}}),
    [](const auto &info) { return std::string{info.param.name}; });

// After the drain the run asks the driver whether the transmitter is empty
// (TIOCSERGETLSR), as a UART driver answers it; a pseudo-terminal does not
// know the question, so the preload answers for the line.
struct TransmitterCase {
  const char *name;
  const char *fake; // MIROLET_FAKE_LSR
  // The run's outcome: it succeeds, or fails as a drain that timed out.
  bool sent;
  // Answers the run must have asked for, in order, before the last one;
  // the last one is `last`.
  const char *busy_first; // "busy" if it must have waited, "" if not
  const char *last;
  // From before the fork: the one-second wait plus what the run had to
  // wait for after it, so no scheduling delay can break it.
  std::chrono::milliseconds at_least;
};
void PrintTo(const TransmitterCase &c, std::ostream *os) { *os << c.name; }

class Transmitter : public testing::TestWithParam<TransmitterCase> {};

TEST_P(Transmitter, CountsTheByteSentOnlyOnceItHasLeft) {
  const TransmitterCase &c = GetParam();
  Pty pty;
  CallLog calls;
  TimingLog timing;
  std::array<char, 32> pattern{"/tmp/mirolet-lsr-XXXXXX"};
  const int fd = ::mkstemp(pattern.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string answers_path = pattern.data();
  // This preload first, so that its ioctl sees the question; the call log
  // still records every other call.
  auto env = calls.env();
  env[0] = std::string{"LD_PRELOAD="} + LSR_PRELOAD + ":" + TIMING_PRELOAD +
           ":" + CALL_LOG_PRELOAD;
  env.push_back(timing.variable());
  env.push_back(std::string{"MIROLET_FAKE_LSR="} + c.fake);
  env.push_back("MIROLET_LSR_LOG=" + answers_path);

  Child child{{.args = {pty.path, "t"}, .extra_env = env}};
  ASSERT_NO_FATAL_FAILURE(expect_waiting(child, pty.path, "t"));
  EXPECT_EQ(child.next_line(3s), line4);
  const Outcome outcome = child.finish();
  EXPECT_GE(Clock::now() - child.started(), c.at_least);
  // The 5 s bound and the close's second, as for a write that never ends.
  EXPECT_EQ(timing.lines("deadline"),
            (std::vector<std::string>{"deadline 5000000000 50000000",
                                      "deadline 1000000000 50000000"}))
      << timing.text();
  // The byte went to the pty whatever the fake said of the transmitter.
  EXPECT_EQ(pty.received(1s), "t");
  if (c.sent) {
    EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
    EXPECT_EQ(outcome.out, std::string{line5} + "\n");
    EXPECT_EQ(outcome.err, "");
  } else {
    EXPECT_EQ(exit_code(outcome.status), 1);
    EXPECT_EQ(outcome.out, "");
    expect_stamped(outcome.err,
                   "error draining serial port: timed out after 5 s");
    expect_discarded_before_close(calls);
  }
  EXPECT_FALSE(locked(pty.path)) << "the lock outlived the run";

  std::vector<std::string> answers;
  std::ifstream file{answers_path};
  for (std::string line; std::getline(file, line);) {
    answers.push_back(line);
  }
  ::unlink(answers_path.c_str());
  ASSERT_FALSE(answers.empty()) << "the run never asked";
  EXPECT_EQ(answers.back(), c.last);
  if (*c.busy_first != '\0') {
    EXPECT_GE(answers.size(), 2U);
    EXPECT_EQ(answers.front(), c.busy_first);
  } else {
    EXPECT_EQ(answers.size(), 1U) << "asked again after a final answer";
  }
  // Asked after the drain, never before it.
  const auto drain = calls.find({"tcdrain", "ioctl TCSBRK 1"});
  EXPECT_GE(drain, 0) << calls.text();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Transmitter,
    testing::Values(
        TransmitterCase{"empty_at_once", "empty", true, "", "empty", 1s},
        TransmitterCase{"empty_after_a_while", "busy 1500", true, "busy",
                        "empty", 2500ms},
        // Asked until the bound; then the same failure as a drain that
        // never returns.
        TransmitterCase{"never_empty", "busy", false, "busy", "busy", 6s},
        // Drivers that do not know the question: the drain is all there
        // is, as on a line that cannot tell.
        TransmitterCase{"not_known", "ENOTTY", true, "", "ENOTTY", 1s},
        TransmitterCase{"invalid", "EINVAL", true, "", "EINVAL", 1s},
        // Any other failure is no reason to wait where nothing says the
        // driver can answer: a pseudo-terminal's driver is in no table.
        TransmitterCase{"failing_on_a_line_that_promises_nothing", "EIO", true,
                        "", "EIO", 1s}),
    [](const auto &info) { return std::string{info.param.name}; });

// With 0, 1 and 2 open the tool has no business with /dev/null: where it
// cannot be opened (a bare container, a namespace without it), runs work.
TEST(Run, OpensDevNullOnlyForClosedStandardDescriptors) {
  if (!root()) {
    GTEST_SKIP() << "needs root: mounts over /dev/null in a namespace";
  }
  const std::filesystem::path dir = scratch_dir("null");
  ASSERT_FALSE(dir.empty());
  // A socket: the one kind of node that open(2) always refuses.
  const std::string unopenable = dir / "socket";
  {
    const Fd sock{::socket(AF_UNIX, SOCK_STREAM, 0)};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    unopenable.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr *>(&address),
                     sizeof address),
              0);
  }
  Pty pty;
  const Outcome all_open =
      run({.args = {pty.path, "n"}, .mounts = {{unopenable, "/dev/null"}}});
  EXPECT_EQ(exit_code(all_open.status), 0) << all_open.err;
  EXPECT_EQ(pty.received(1s), "n");

  const Outcome stdout_closed = run({.args = {pty.path, "n"},
                                     .stdout_closed = true,
                                     .mounts = {{unopenable, "/dev/null"}}});
  EXPECT_EQ(exit_code(stdout_closed.status), 1);
  expect_stamped(stdout_closed.err,
                 "error opening /dev/null: no such device or address");
  EXPECT_EQ(pty.received(200ms), "");
  std::filesystem::remove_all(dir);
}

// The flags and the controlling terminal of the run's own descriptor, from
// /proc while it waits.
TEST(Run, HoldsTheLineInBlockingModeAndNotAsItsControllingTerminal) {
  Pty pty;
  Child child{{.args = {pty.path, "c"}, .new_session = true}};
  ASSERT_NO_FATAL_FAILURE(expect_waiting(child, pty.path, "c"));

  const std::filesystem::path proc = "/proc/" + std::to_string(child.pid());
  std::optional<std::string> flags;
  for (const auto &entry : std::filesystem::directory_iterator{proc / "fd"}) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == pty.path) {
      std::ifstream info{proc / "fdinfo" / entry.path().filename()};
      for (std::string line; std::getline(info, line);) {
        if (line.starts_with("flags:")) {
          flags = line.substr(line.find_first_not_of(" \t", 6));
        }
      }
    }
  }
  ASSERT_TRUE(flags.has_value()) << "no descriptor of the run on the line";
  const unsigned long bits = std::stoul(*flags, nullptr, 8);
  EXPECT_EQ(bits & O_ACCMODE, static_cast<unsigned long>(O_RDWR)) << *flags;
  EXPECT_EQ(bits & O_NONBLOCK, 0U) << "left non-blocking: " << *flags;

  std::ifstream stat_file{proc / "stat"};
  std::string stat;
  std::getline(stat_file, stat);
  // After "(comm)": state, ppid, pgrp, session, tty_nr.
  std::istringstream fields{stat.substr(stat.rfind(')') + 2)};
  std::string state;
  long ppid = 0;
  long pgrp = 0;
  long session = 0;
  long tty_nr = -1;
  fields >> state >> ppid >> pgrp >> session >> tty_nr;
  EXPECT_EQ(tty_nr, 0) << "the line became the run's controlling terminal";

  const Outcome outcome = child.finish();
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(pty.received(1s), "c");
}

TEST(Run, StampsAFailureWithTheLocalTime) {
  // Half-hour offset: neither UTC nor a whole-hour zone passes for it.
  const Outcome outcome = run(
      {.args = {"/nonexistent/ttyUSB0", "x"}, .extra_env = {"TZ=IST-5:30"}});
  EXPECT_EQ(exit_code(outcome.status), 1);
  expect_stamped(outcome.err, "no such file or directory",
                 std::chrono::seconds{5 * 3600 + 30 * 60});
}

TEST(Run, TimesTheOpenWithAClockThatSettingTheTimeCannotMove) {
  Pty pty;
  const Outcome outcome = run(
      {.args = {pty.path, "m"}, .extra_env = preloading(CLOCK_SKEW_PRELOAD)});
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  const std::string took = first_lines(outcome.out, 2);
  EXPECT_TRUE(std::regex_search(
      took, std::regex{R"(\nmirolet :: took (0|[1-9]\d{0,3}) ms to )"}))
      << took;
}

TEST(Run, AFailedCloseIsAFailure) {
  Pty pty;
  const Outcome outcome = run({.args = {pty.path, "k"},
                               .extra_env = preloading(CLOSE_FAILURE_PRELOAD)});
  EXPECT_EQ(exit_code(outcome.status), 1);
  EXPECT_EQ(outcome.out.find(line5), std::string::npos) << outcome.out;
  expect_stamped(outcome.err, "error closing serial port: " + io_error);
  EXPECT_EQ(pty.received(1s), "k");
}

} // namespace
