// Drives the built mirolet binary against pseudo-terminal pairs and checks
// what its user reads and what a controller on the far side receives.
#include "serial/fd.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using serial::Fd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uid_t nobody = 65534;
// Where CIBAUD keeps the input speed; the kernel's IBSHIFT, which glibc
// does not export.
constexpr int input_speed_shift = 16;

// An unprivileged user must be able to execute the binary wherever the
// build tree lives, so it runs a world-readable copy.
class UnprivilegedCopy : public testing::Environment {
public:
  static std::string path() { return dir_ / "mirolet"; }
  void SetUp() override {
    std::array<char, 32> pattern{"/tmp/mirolet-test-XXXXXX"};
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern.data();
    std::filesystem::copy_file(MIROLET_BINARY, path());
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path().c_str(), 0755), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

private:
  static inline std::filesystem::path dir_;
};

// Empty natively; for a cross build, the user-mode emulator and its
// arguments that the tool is started through.
std::vector<std::string> emulator_command() {
  std::vector<std::string> words;
  std::istringstream text{MIROLET_EMULATOR};
  for (std::string word; text >> word;) {
    words.push_back(word);
  }
  return words;
}

struct Options {
  std::vector<std::string> args;
  std::optional<uid_t> user;
  bool stdout_closed = false;
  bool stdout_reader_gone = false;
  std::optional<rlim_t> max_files;
  std::vector<std::string> extra_env;
};

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// A running mirolet with its standard output and error on pipes.
class Child {
public:
  explicit Child(const Options &options) {
    std::array<int, 2> out{-1, -1};
    std::array<int, 2> err{-1, -1};
    if (::pipe2(out.data(), O_CLOEXEC) != 0 ||
        ::pipe2(err.data(), O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    Fd out_read{out[0]};
    Fd out_write{out[1]};
    Fd err_read{err[0]};
    Fd err_write{err[1]};
    if (options.stdout_reader_gone) {
      (void)out_read.close();
    }

    std::vector<std::string> argv_text = emulator_command();
    const bool emulated = !argv_text.empty();
    argv_text.push_back(options.user ? UnprivilegedCopy::path()
                                     : std::string{MIROLET_BINARY});
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<char *> argv;
    for (auto &arg : argv_text) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char **entry = environ; *entry != nullptr; ++entry) {
      env_text.emplace_back(*entry);
    }
    for (const auto &entry : options.extra_env) {
      // Under emulation the variable is meant for the emulated tool, not
      // for the emulator's own dynamic loader.
      env_text.push_back(emulated && entry.starts_with("LD_PRELOAD=")
                             ? "QEMU_SET_ENV=" + entry
                             : entry);
    }
    std::vector<char *> envp;
    for (auto &entry : env_text) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      ::dup2(err_write.get(), STDERR_FILENO);
      if (options.stdout_closed) {
        ::close(STDOUT_FILENO);
      } else {
        ::dup2(out_write.get(), STDOUT_FILENO);
      }
      ::close_range(3, ~0U, 0);
      if (options.max_files) {
        const rlimit limit{*options.max_files, *options.max_files};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
          ::_exit(125);
        }
      }
      if (options.user) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(*options.user) != 0 ||
            ::setuid(*options.user) != 0) {
          ::_exit(126);
        }
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    out_ = std::move(out_read);
    err_ = std::move(err_read);
  }

  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }

  pid_t pid() const { return pid_; }

  // The next whole line of standard output (without its newline), or
  // nothing if none arrives within the timeout.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      if (left <= 0ms || !read_some(out_, pending_, left)) {
        return std::nullopt;
      }
    }
  }

  // Everything left on both streams, then the exit status.
  Outcome finish() {
    Outcome outcome;
    outcome.out = std::move(pending_);
    while (read_some(out_, outcome.out, 10s)) {
    }
    while (read_some(err_, outcome.err, 10s)) {
    }
    outcome.status = wait();
    return outcome;
  }

private:
  static bool read_some(Fd &fd, std::string &into,
                        std::chrono::milliseconds timeout) {
    if (!fd.is_open()) {
      return false;
    }
    pollfd ready{fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) {
      return false;
    }
    std::array<char, 4096> buffer{};
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got <= 0) {
      (void)fd.close();
      return false;
    }
    into.append(buffer.data(), static_cast<std::size_t>(got));
    return true;
  }

  int wait() {
    int status = -1;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  pid_t pid_ = -1;
  Fd out_;
  Fd err_;
  std::string pending_;
};

Outcome run(const Options &options) { return Child{options}.finish(); }

// A pseudo-terminal pair: the tool opens the slave by name, the test plays
// the controller on the master.
struct Pty {
  Pty() {
    int master_fd = -1;
    int slave_fd = -1;
    std::array<char, 64> name{};
    if (::openpty(&master_fd, &slave_fd, name.data(), nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    master = Fd{master_fd};
    slave = Fd{slave_fd};
    path = name.data();
    ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(slave.get(), F_SETFD, FD_CLOEXEC);
    // Open to anyone unless a test narrows it.
    ::fchmod(slave.get(), 0666);
  }

  // What the controller has received, waiting up to timeout for a first
  // byte and then taking whatever else follows within 100 ms.
  std::string received(std::chrono::milliseconds timeout = 0ms) const {
    std::string bytes;
    pollfd ready{master.get(), POLLIN, 0};
    int wait_ms = static_cast<int>(timeout.count());
    while (::poll(&ready, 1, wait_ms) > 0 && (ready.revents & POLLIN) != 0) {
      std::array<char, 256> buffer{};
      const ssize_t got = ::read(master.get(), buffer.data(), buffer.size());
      if (got <= 0) {
        break;
      }
      bytes.append(buffer.data(), static_cast<std::size_t>(got));
      wait_ms = 100;
    }
    return bytes;
  }

  termios attributes() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave.get(), &t), 0);
    return t;
  }

  Fd master;
  Fd slave;
  std::string path;
};

// Can an ordinary user open path right now? Exclusive use refuses them.
bool nobody_can_open(const std::string &path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 ||
        ::setuid(nobody) != 0) {
      ::_exit(2);
    }
    ::_exit(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) >= 0 ? 0 : 1);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string line1(const std::string &device, const std::string &data) {
  return "mirolet :: connecting to " + device + " with " + data;
}

constexpr const char *line3 =
    "mirolet :: waiting 1 second to ensure fan controller is ready.";
constexpr const char *line4 = "mirolet :: sending data to fan controller";
constexpr const char *line5 =
    "mirolet :: sent all data in buffer and closed all streams.";

// The stamp must be the local time at which the failure was written.
void expect_stamped(const std::string &err, const std::string &text) {
  ASSERT_GE(err.size(), 20U) << err;
  EXPECT_TRUE(std::regex_match(
      err.substr(0, 20), std::regex{R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"}))
      << err;
  EXPECT_EQ(err.substr(20), text + "\n");
  std::tm parsed{};
  ASSERT_NE(::strptime(err.c_str(), "%Y/%m/%d %H:%M:%S", &parsed), nullptr);
  parsed.tm_isdst = -1;
  EXPECT_LE(std::abs(std::difftime(std::time(nullptr), std::mktime(&parsed))),
            10.0)
      << err;
}

TEST(Run, AnnouncesEachStepAndSendsOneByteAfterTheWait) {
  Pty pty;
  Child child{{.args = {pty.path, "abc"}}};

  EXPECT_EQ(child.next_line(), line1(pty.path, "abc"));
  const auto took = child.next_line();
  ASSERT_TRUE(took.has_value());
  EXPECT_TRUE(std::regex_match(
      *took,
      std::regex{
          R"(mirolet :: took (0|[1-9]\d*) ms to establish connection to fan controller\.)"}))
      << *took;
  EXPECT_EQ(child.next_line(), line3);
  const auto waiting_seen = Clock::now();
  EXPECT_EQ(pty.received(), "") << "byte sent before the wait";

  EXPECT_EQ(child.next_line(), line4);
  const auto wait = Clock::now() - waiting_seen;
  EXPECT_GE(wait, 950ms);
  EXPECT_LT(wait, 3s);

  EXPECT_EQ(child.next_line(), line5);
  // Drained and closed before line 5: the byte is already on the far side.
  EXPECT_EQ(pty.received(), "a");

  const Outcome outcome = child.finish();
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(exit_code(outcome.status), 0);
  EXPECT_EQ(pty.received(200ms), "") << "more than one byte sent";
  EXPECT_TRUE(nobody_can_open(pty.path)) << "exclusive use not released";
}

struct ByteCase {
  const char *name;
  std::vector<std::string> data_args;
  std::string byte;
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
  const std::string echoed =
      line1(pty.path, GetParam().data_args.front()) + "\n";
  EXPECT_EQ(outcome.out.substr(0, echoed.size()), echoed);
  EXPECT_EQ(pty.received(1s), GetParam().byte);
}

INSTANTIATE_TEST_SUITE_P(
    Data, SentByte,
    testing::Values(ByteCase{"ascii", {"abc"}, "a"},
                    // UTF-8 "é": the first octet only.
                    ByteCase{"multibyte", {"\xc3\xa9t\xc3\xa9"}, "\xc3"},
                    // Output processing would turn it into "\r\n".
                    ByteCase{"newline", {"\nx"}, "\n"},
                    ByteCase{"high_octet", {"\xff"}, "\xff"},
                    ByteCase{
                        "extra_args_ignored", {"xyz", "second", "third"}, "x"}),
    [](const auto &info) { return std::string{info.param.name}; });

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

struct OpenFailureCase {
  const char *name;
  std::string text;
};
void PrintTo(const OpenFailureCase &c, std::ostream *os) { *os << c.name; }

// Each case names the device the run is given and how it is started.
class OpenFailure : public testing::TestWithParam<OpenFailureCase> {
protected:
  void SetUp() override {
    std::array<char, 32> pattern{"/tmp/mirolet-dir-XXXXXX"};
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern.data();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Device path and options for the named case; pty is the line when one
  // is used.
  Options setup(const std::string &name) {
    if (name == "missing") {
      return {.args = {dir_ / "ttyUSB9", "x"}};
    }
    if (name == "directory") {
      return {.args = {dir_, "x"}};
    }
    if (name == "not_a_terminal") {
      return {.args = {"/dev/null", "x"}};
    }
    if (name == "permission") {
      ::fchmod(pty_.slave.get(), 0600);
      return {.args = {pty_.path, "x"}, .user = nobody};
    }
    if (name == "busy") {
      ::ioctl(pty_.slave.get(), TIOCEXCL);
      return {.args = {pty_.path, "x"}, .user = nobody};
    }
    // Three standard descriptors plus the device leave one: the pipe needs two.
    return {.args = {pty_.path, "x"}, .max_files = 5};
  }

  std::filesystem::path dir_;
  Pty pty_;
};

TEST_P(OpenFailure, ReportsOneStampedLineAndExitsOne) {
  const Options options = setup(GetParam().name);
  const termios before = pty_.attributes();
  const Outcome outcome = run(options);

  EXPECT_EQ(exit_code(outcome.status), 1) << outcome.err;
  EXPECT_EQ(outcome.out, line1(options.args[0], "x") + "\n");
  expect_stamped(outcome.err, GetParam().text);
  EXPECT_EQ(pty_.received(), "");
  if (GetParam().name == std::string{"busy"} ||
      GetParam().name == std::string{"permission"}) {
    EXPECT_EQ(pty_.attributes().c_cflag, before.c_cflag)
        << "refused open changed the line";
  }
  if (GetParam().name == std::string{"busy"}) {
    ::ioctl(pty_.slave.get(), TIOCNXCL);
  }
  EXPECT_TRUE(nobody_can_open(pty_.path) ||
              GetParam().name == std::string{"permission"})
      << "a failed open left the line claimed";
}

INSTANTIATE_TEST_SUITE_P(
    Devices, OpenFailure,
    testing::Values(
        OpenFailureCase{"missing", "no such file or directory"},
        OpenFailureCase{"directory", "is a directory"},
        OpenFailureCase{"not_a_terminal",
                        "Invalid serial port: error getting term "
                        "settings: inappropriate ioctl for device"},
        OpenFailureCase{"permission", "Permission denied"},
        OpenFailureCase{"busy", "Serial port busy"},
        OpenFailureCase{
            "no_descriptor_for_pipe",
            "Invalid serial port: error opening signaling pipe: too "
            "many open files"}),
    [](const auto &info) { return std::string{info.param.name}; });

TEST(Run, HoldsTheLineExclusivelyUntilItCloses) {
  Pty pty;
  Child first{{.args = {pty.path, "1"}}};
  EXPECT_EQ(first.next_line(), line1(pty.path, "1"));
  ASSERT_TRUE(first.next_line().has_value());
  EXPECT_EQ(first.next_line(), line3);

  const Outcome second = run({.args = {pty.path, "2"}, .user = nobody});
  EXPECT_EQ(exit_code(second.status), 1);
  expect_stamped(second.err, "Serial port busy");

  const Outcome first_outcome = first.finish();
  EXPECT_EQ(exit_code(first_outcome.status), 0) << first_outcome.err;
  EXPECT_EQ(pty.received(1s), "1");

  const Outcome third = run({.args = {pty.path, "3"}, .user = nobody});
  EXPECT_EQ(exit_code(third.status), 0) << third.err;
  EXPECT_EQ(pty.received(1s), "3");
}

TEST(Run, FarSideHangingUpDuringTheWaitIsAFailure) {
  Pty pty;
  Child child{{.args = {pty.path, "x"}}};
  EXPECT_EQ(child.next_line(), line1(pty.path, "x"));
  ASSERT_TRUE(child.next_line().has_value());
  EXPECT_EQ(child.next_line(), line3);
  (void)pty.master.close();

  const Outcome outcome = child.finish();
  EXPECT_EQ(outcome.out, std::string{line4} + "\n");
  expect_stamped(outcome.err,
                 "error writing to serial port: input/output error");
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

TEST(Run, SignalsDoNotShortenTheWait) {
  Pty pty;
  Child child{{.args = {pty.path, "s"},
               .extra_env = {"LD_PRELOAD=" INTERRUPT_PRELOAD,
                             "ASAN_OPTIONS=verify_asan_link_order=0"}}};
  EXPECT_EQ(child.next_line(), line1(pty.path, "s"));
  ASSERT_TRUE(child.next_line().has_value());
  EXPECT_EQ(child.next_line(), line3);
  const auto waiting_seen = Clock::now();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(::kill(child.pid(), SIGUSR1), 0);
  }
  EXPECT_EQ(child.next_line(), line4);
  EXPECT_GE(Clock::now() - waiting_seen, 950ms);

  const Outcome outcome = child.finish();
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(pty.received(1s), "s");
}

struct UsageCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string out_first_line;
  std::string err_first_line;
};
void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.name; }

class Usage : public testing::TestWithParam<UsageCase> {};

TEST_P(Usage, AnswersWithoutTouchingAnyDevice) {
  Pty pty;
  const termios before = pty.attributes();
  std::vector<std::string> args = GetParam().args;
  for (auto &arg : args) {
    if (arg == "PTY") {
      arg = pty.path;
    }
  }
  const Outcome outcome = run({.args = args});
  EXPECT_EQ(exit_code(outcome.status), GetParam().status);
  EXPECT_EQ(outcome.out.substr(0, outcome.out.find('\n')),
            GetParam().out_first_line);
  EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')),
            GetParam().err_first_line);
  EXPECT_EQ(pty.attributes().c_cflag, before.c_cflag);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, Usage,
    testing::Values(
        UsageCase{"none", {}, 2, "", "usage: mirolet DEVICE DATA"},
        UsageCase{"device_only", {"PTY"}, 2, "", "usage: mirolet DEVICE DATA"},
        UsageCase{
            "empty_data", {"PTY", ""}, 2, "", "usage: mirolet DEVICE DATA"},
        UsageCase{"short_help", {"-h"}, 0, "usage: mirolet DEVICE DATA", ""},
        UsageCase{"long_help", {"--help"}, 0, "usage: mirolet DEVICE DATA", ""},
        UsageCase{"version", {"--version"}, 0, "mirolet " MIROLET_VERSION, ""}),
    [](const auto &info) { return std::string{info.param.name}; });

} // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new UnprivilegedCopy);
  return RUN_ALL_TESTS();
}
