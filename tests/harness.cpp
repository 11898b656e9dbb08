// The run tests' shared probes, texts and lock directories (harness.hpp).
#include "harness.hpp"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <iterator>
#include <regex>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>

bool root() { return ::geteuid() == 0; }

std::optional<uid_t> ordinary_user() {
  return root() ? std::optional<uid_t>{nobody} : std::nullopt;
}

// The open is tried in a forked child because giving up root cannot be undone in the test process
// itself.
bool others_can_open(const std::string &path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Groups go before the user: once setuid has left root, setgroups and setgid would be refused.
    // A suite that is not root skips all three and probes as itself.
    if (root() && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 ||
                   ::setuid(nobody) != 0)) {
      ::_exit(2);
    }
    ::_exit(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) >= 0 ? 0 : 1);
  }
  // Only exit code 0 counts as yes, so a refused open (1), a failed switch of user (2) and death
  // by a signal all read as no.
  const int status = wait_bounded(pid, 60s, "the probe opening the line");
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool locked(const std::string &path) {
  const Fd fd{::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)};
  if (!fd.is_open()) {
    ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return false;
  }
  // A flock belongs to the open file description, so this fresh open conflicts even with a lock
  // held elsewhere in the same process. LOCK_NB turns the wait into EWOULDBLOCK; any other error
  // reads as not locked.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

void expect_opened(pid_t pid, const std::string &path) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  const auto deadline = Clock::now() + 30s;
  for (;;) {
    std::ifstream cmdline_file{proc / "cmdline"};
    const std::string cmdline{std::istreambuf_iterator<char>{cmdline_file},
                              std::istreambuf_iterator<char>{}};
    // Arguments in cmdline each end in a NUL, so the NULs on both sides match a whole argument
    // after the program name: /dev/pts/1 is not found in /dev/pts/12.
    if (cmdline.find('\0' + path + '\0') != std::string::npos) {
      // With an error code, a process that has already gone gives an empty range here instead of
      // an exception, and the loop goes on to the deadline.
      std::error_code error;
      for (const auto &entry :
           std::filesystem::directory_iterator{proc / "fd", error}) {
        if (std::filesystem::read_symlink(entry.path(), error) == path) {
          return;
        }
      }
    }
    ASSERT_LT(Clock::now(), deadline) << "the run never opened " << path;
    std::this_thread::sleep_for(10ms);
  }
}

bool same_attributes(const termios &a, const termios &b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag &&
         a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

void expect_discarded_before_close(const CallLog &log) {
  // The argument 1 is TCOFLUSH, while 0 (input) and 2 (both queues) are refused below. Either
  // spelling of the call will do.
  const int discard = log.find({"tcflush 1", "ioctl TCFLSH 1"});
  // Needed beside the order check: a missing discard is -1, which would pass as being before the
  // close.
  EXPECT_GE(discard, 0) << "nothing discarded: " << log.text();
  EXPECT_LT(discard, log.find({"close"})) << log.text();
  EXPECT_EQ(
      log.find({"tcflush 0", "ioctl TCFLSH 0", "tcflush 2", "ioctl TCFLSH 2"}),
      -1)
      << "discarded the wrong queue: " << log.text();
}

std::optional<std::string> run_lock_file(const Pty &pty) {
  if (::access("/run/lock", W_OK) != 0) {
    return std::nullopt;
  }
  // Spelled out, not asked of the code under test: /dev/pts/7 is LCK..pts_7
  // to every UUCP locker.
  std::string file = "/run/lock/LCK..pts_" + pty.path.substr(9);
  // A run killed outright on an earlier pty of this number (a test that
  // failed midway) leaves a stale file, which would stand in for this
  // run's own; the test clears it.
  std::ifstream in{file};
  // Extraction skips the leading blanks of the HDB form. Only ESRCH proves the process gone, since
  // EPERM means it lives under another user.
  if (long pid = 0;
      !(in >> pid) || pid <= 0 ||
      (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
    ::unlink(file.c_str());
  }
  return file;
}

std::string file_text(const std::string &path) {
  std::ifstream in{path, std::ios::binary};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string hdb(pid_t pid) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "%10d\n", static_cast<int>(pid));
  return text.data();
}

int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string line1(const std::string &device, const std::string &data) {
  return "mirolet :: connecting to " + device + " with " + data;
}

std::string first_lines(const std::string &text, int count) {
  std::size_t end = 0;
  for (int i = 0; i < count && end != std::string::npos; ++i) {
    // For "a\nb\nc" and a count of 2, end goes to 1, then 3, giving "a\nb". When no newline is
    // left, npos ends the loop and the whole text is returned.
    end = text.find('\n', end == 0 ? 0 : end + 1);
  }
  return text.substr(0, end);
}

void expect_waiting(Child &child, const std::string &device,
                    const std::string &data) {
  EXPECT_EQ(child.next_line(), line1(device, data));
  ASSERT_TRUE(child.next_line().has_value());
  EXPECT_EQ(child.next_line(), line3);
}

void expect_stamped(const std::string &err, const std::string &text,
                    std::optional<std::chrono::seconds> east_of_utc) {
  // The stamp is 19 characters and a space; on anything shorter than 20, substr(20) below could
  // throw.
  ASSERT_GE(err.size(), 20U) << err;
  EXPECT_TRUE(std::regex_match(
      err.substr(0, 20), std::regex{R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"}))
      << err;
  EXPECT_EQ(err.substr(20), text + "\n");
  std::tm parsed{};
  ASSERT_NE(::strptime(err.c_str(), "%Y/%m/%d %H:%M:%S", &parsed), nullptr);
  // Minus one lets mktime work out whether summer time applies.
  parsed.tm_isdst = -1;
  // With an offset of 3600, a stamp of 13:00 is read as 13:00 UTC and moved back to 12:00 UTC.
  const std::time_t stamped = east_of_utc
                                  ? ::timegm(&parsed) - east_of_utc->count()
                                  : std::mktime(&parsed);
  EXPECT_LE(std::abs(std::difftime(std::time(nullptr), stamped)), 10.0) << err;
}

void write_file(const std::string &file, const std::string &text) {
  std::ofstream{file, std::ios::binary} << text;
}

std::string pty_lock_name(const Pty &pty) {
  return "LCK..pts_" + pty.path.substr(std::string_view{"/dev/pts/"}.size());
}
std::vector<std::string> pty_lock_names(const Pty &pty) {
  const std::string number =
      pty.path.substr(std::string_view{"/dev/pts/"}.size());
  // Digits sort before "p", so this order equals that of PrivateLockDir::names(), with which it is
  // compared.
  return {"LCK.." + number, "LCK..pts_" + number};
}

std::optional<bool> exclusive(const Pty &pty) {
  int held = 0;
  if (::ioctl(pty.slave.get(), TIOCGEXCL, &held) != 0) {
    return std::nullopt;
  }
  return held != 0;
}

void expect_let_go(const Pty &pty, const PrivateLockDir &locks) {
  EXPECT_EQ(locks.names(), std::vector<std::string>{})
      << "left in the lock directory";
  if (const auto held = exclusive(pty)) {
    EXPECT_FALSE(*held) << "exclusive mode outlived the run";
  }
  EXPECT_TRUE(others_can_open(pty.path)) << "the claim outlived the run";
  EXPECT_FALSE(locked(pty.path)) << "the flock outlived the run";
  // Runs after the probes above, because this run takes and releases the line itself and would
  // blur what the earlier one left.
  const Outcome next = run({.args = {pty.path, "n"}, .mounts = locks.mounts()});
  EXPECT_EQ(exit_code(next.status), 0) << next.status << next.err;
  EXPECT_EQ(pty.received(1s), "n") << "the next run did not send";
  EXPECT_EQ(locks.names(), std::vector<std::string>{})
      << "the next run left files";
}
