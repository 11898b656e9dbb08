#pragma once

// What the run tests share beyond starting the tool (child.hpp) and the
// pseudo-terminal (pty.hpp): the users a run is made as, probes of the line
// that never disturb it, the logs the preloads keep, the texts a run
// prints, and lock directories of the test's own, with the fixture of a run
// held in its wait.
#include "child.hpp"
#include "pty.hpp"
#include "scratch.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// Switching users needs root; as anyone else those tests say so and skip.
bool root();
constexpr const char *needs_root =
    "needs root: runs the tool or a probe as another user";

// The user that an ordinary user's process runs as: nobody when the suite
// runs as root, the suite's own user otherwise.
std::optional<uid_t> ordinary_user();

// Can an ordinary user open path right now? Exclusive use refuses them.
bool others_can_open(const std::string &path);

// Is anyone holding the line's flock, as picocom, tio or a run would?
bool locked(const std::string &path);

// Waits, up to a bound, until the run, started as process pid, has path
// open. Looks without touching the line, so that the look cannot make the
// run find it busy. Before the exec, the child still has the test's own
// descriptors: only once its arguments name path is it the run.
void expect_opened(pid_t pid, const std::string &path);

// Two termios alike in every flag and in VMIN and VTIME.
bool same_attributes(const termios &a, const termios &b);

// The run's first open of path, seen through inotify: the run has started
// its clock by then.
class OpenWatch {
public:
  explicit OpenWatch(const std::string &path)
      : fd_{::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)} {
    EXPECT_GE(::inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN), 0)
        << std::strerror(errno);
  }
  bool seen(std::chrono::milliseconds timeout) const {
    pollfd ready{fd_.get(), POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(timeout.count())) > 0;
  }
  // Opens seen since the last call; the kernel merges identical events
  // only while they are unread, so each read drains what piled up.
  int opens() const {
    int count = 0;
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (ssize_t got;
         (got = ::read(fd_.get(), buffer.data(), buffer.size())) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto *event =
            reinterpret_cast<const inotify_event *>(buffer.data() + at);
        count += (event->mask & IN_OPEN) != 0 ? 1 : 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  }

private:
  Fd fd_;
};

// The calls the tool made on its terminals, as call_log_preload records
// them, one line each.
class CallLog {
public:
  CallLog() {
    std::array<char, 32> pattern{"/tmp/mirolet-calls-XXXXXX"};
    const int fd = ::mkstemp(pattern.data());
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = pattern.data();
  }
  ~CallLog() { ::unlink(path_.c_str()); }
  CallLog(const CallLog &) = delete;
  CallLog &operator=(const CallLog &) = delete;

  std::vector<std::string> env() const {
    auto entries = preloading(CALL_LOG_PRELOAD);
    entries.push_back("MIROLET_CALL_LOG=" + path_);
    return entries;
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream file{path_};
    for (std::string line; std::getline(file, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  // The position of the first call that is one of these, or -1.
  int find(std::initializer_list<std::string_view> any) const {
    const auto lines = calls();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      for (const auto call : any) {
        if (lines[i] == call) {
          return static_cast<int>(i);
        }
      }
    }
    return -1;
  }

  std::string text() const {
    std::string joined;
    for (const auto &line : calls()) {
      joined += line + "; ";
    }
    return joined;
  }

private:
  std::string path_;
};

// Output not yet sent discarded (TCOFLUSH), before the line is closed: on a
// real UART the byte would otherwise still go out, or hold the close.
void expect_discarded_before_close(const CallLog &log);

// What the run asks of the kernel about time, as timing_preload records it:
// the pauses it takes and the deadlines it gives its timer, read instead of
// timing the run, which a loaded machine would stretch.
class TimingLog {
public:
  TimingLog() {
    std::array<char, 32> pattern{"/tmp/mirolet-timing-XXXXXX"};
    const int fd = ::mkstemp(pattern.data());
    EXPECT_GE(fd, 0);
    ::close(fd);
    // A run as another user appends to it too.
    ::chmod(pattern.data(), 0666);
    path_ = pattern.data();
  }
  ~TimingLog() { ::unlink(path_.c_str()); }
  TimingLog(const TimingLog &) = delete;
  TimingLog &operator=(const TimingLog &) = delete;

  // The environment for a run with this preload in front of the others.
  std::vector<std::string>
  env(std::initializer_list<const char *> others = {}) const {
    std::vector<const char *> libraries{TIMING_PRELOAD};
    libraries.insert(libraries.end(), others.begin(), others.end());
    std::string list;
    for (const char *library : libraries) {
      list += (list.empty() ? "" : ":") + std::string{library};
    }
    return {"LD_PRELOAD=" + list, "ASAN_OPTIONS=verify_asan_link_order=0",
            variable()};
  }

  // Where the preload writes, for a run that preloads it with others.
  std::string variable() const { return "MIROLET_TIMING_LOG=" + path_; }

  // The lines that begin with word and a space.
  std::vector<std::string> lines(std::string_view word) const {
    std::vector<std::string> found;
    std::ifstream file{path_};
    for (std::string line; std::getline(file, line);) {
      if (line.starts_with(std::string{word} + " ")) {
        found.push_back(line);
      }
    }
    return found;
  }

  // Every line, the descriptor left out of each "close FD".
  std::vector<std::string> calls() const {
    std::vector<std::string> found;
    std::ifstream file{path_};
    for (std::string line; std::getline(file, line);) {
      found.push_back(line.starts_with("close ") ? "close" : line);
    }
    return found;
  }

  // Every pause asked for, in nanoseconds.
  std::vector<std::int64_t> pauses() const {
    std::vector<std::int64_t> found;
    for (const std::string &line : lines("nanosleep")) {
      found.push_back(std::stoll(line.substr(10)));
    }
    return found;
  }

  std::string text() const {
    std::ifstream in{path_};
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }

private:
  std::string path_;
};

// The C library's texts for the errors these runs meet: glibc's, or else
// musl's (which names itself with no macro). The unit tests pin both.
#ifdef __GLIBC__
inline const std::string not_a_tty = "inappropriate ioctl for device";
inline const std::string io_error = "input/output error";
inline const std::string no_descriptors = "too many open files";
#else
inline const std::string not_a_tty = "not a tty";
inline const std::string io_error = "I/O error";
inline const std::string no_descriptors = "no file descriptors available";
#endif

// The exit code of a run that exited, or -1 for one a signal ended.
int exit_code(int status);

// The progress lines, line 1 with the device and the data it shows.
std::string line1(const std::string &device, const std::string &data);
constexpr const char *line3 =
    "mirolet :: waiting 1 second to ensure fan controller is ready.";
constexpr const char *line4 = "mirolet :: sending data to fan controller";
constexpr const char *line5 =
    "mirolet :: sent all data in buffer and closed all streams.";

// The first count lines of text, without the newline after the last.
std::string first_lines(const std::string &text, int count);

// Lines 1 to 3 of a run on device with data: the run is now in its
// one-second wait.
void expect_waiting(Child &child, const std::string &device,
                    const std::string &data);

// The stamp must be the local time at which the failure was written.
// east_of_utc: the child's time zone when the test gave it one (TZ), for
// a stamp that must be in that zone rather than the test's.
void expect_stamped(const std::string &err, const std::string &text,
                    std::optional<std::chrono::seconds> east_of_utc = {});

// The usage line, and what --byte takes.
constexpr const char *usage_line =
    "usage: mirolet DEVICE DATA, or mirolet --byte N DEVICE";
inline const std::string byte_range =
    "--byte takes a byte from 0 to 255 (no leading zero) or 0x0 to 0xff";

// All of a file, or "" if it cannot be read.
std::string file_text(const std::string &path);

// Makes file hold text alone.
void write_file(const std::string &file, const std::string &text);

// A lock file's contents in the HDB form.
std::string hdb(pid_t pid);

// The lock file a run holds on the pty, in the machine's own lock directory,
// or nothing where that directory cannot be written (then the run holds none
// and the tests about it skip). No one else can have a file under the pty's
// name while the test holds the pty.
std::optional<std::string> run_lock_file(const Pty &pty);

// A lock directory of the test's own, bound over /run/lock (and over
// /var/lock where that is a directory apart) in the run's private mount
// namespace: whatever the run leaves there shows, and the machine's own
// lock directory is never touched.
class PrivateLockDir {
public:
  PrivateLockDir() {
    dir_ = scratch_dir("locks");
    if (dir_.empty()) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    // As the machine's: anyone may put a file there.
    ::chmod(dir_.c_str(), 01777);
  }
  ~PrivateLockDir() {
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }
  PrivateLockDir(const PrivateLockDir &) = delete;
  PrivateLockDir &operator=(const PrivateLockDir &) = delete;

  // Why no run can be given one here, or nothing.
  static std::optional<std::string> unavailable() {
    if (!std::filesystem::is_directory("/run/lock")) {
      return "no /run/lock to mount over";
    }
    return mounts_unavailable();
  }

  std::vector<std::pair<std::string, std::string>> mounts() const {
    std::vector<std::pair<std::string, std::string>> over{
        {dir_.string(), "/run/lock"}};
    std::error_code error;
    if (std::filesystem::is_directory("/var/lock", error) &&
        !std::filesystem::equivalent("/var/lock", "/run/lock", error)) {
      over.emplace_back(dir_.string(), "/var/lock");
    }
    return over;
  }

  // Every name in it, temporary files included, in order.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::directory_iterator{dir_}) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  std::string file(const std::string &name) const { return dir_ / name; }

private:
  std::filesystem::path dir_;
};

// The lock file every UUCP locker makes for the pty, and all a run makes,
// in name order: spelled out, not asked of the code under test, as
// /dev/pts/7 is LCK..pts_7 to every UUCP locker, and LCK..7 to minicom
// given the bare name in /dev/pts.
std::string pty_lock_name(const Pty &pty);
std::vector<std::string> pty_lock_names(const Pty &pty);

// Whether the line is in exclusive mode (TIOCEXCL), which the kernel keeps
// on a pseudo-terminal after the last close of its slave while the master
// is open; nothing where the kernel (or an emulator) cannot tell.
std::optional<bool> exclusive(const Pty &pty);

// Nothing of the run's is left on the line or in the lock directory, and
// the next run, an ordinary one, sends.
void expect_let_go(const Pty &pty, const PrivateLockDir &locks);

// A run on a pty of the test's own with a lock directory of the test's own,
// held in its one-second wait by the preload until a signal comes, so that
// no scheduling can let it get past the wait first.
class HeldRun : public testing::Test {
protected:
  void SetUp() override {
    if (const auto why = PrivateLockDir::unavailable()) {
      GTEST_SKIP() << *why;
    }
    // As root, the line's group is one of its own, as dialout is: a pty's
    // may be root's (devpts without gid=5), whose 0 would hide a run's file
    // made with its owner and group swapped.
    if (root()) {
      ASSERT_EQ(::fchown(pty_.slave.get(), 0, line_group), 0);
    }
  }

  // The run's own files, as it holds them: naming it, readable by all, its
  // user's, with the line's group where the run may give it (as root; an
  // ordinary user's run, in a user namespace that maps only the user's own
  // group, gives its own). Another run judges the file by these.
  void expect_own_files(pid_t run, const std::vector<std::string> &files) {
    EXPECT_EQ(locks_.names(), files);
    struct stat line {};
    ASSERT_EQ(::fstat(pty_.slave.get(), &line), 0);
    for (const std::string &file : files) {
      EXPECT_EQ(file_text(locks_.file(file)), hdb(run)) << file;
      struct stat status {};
      ASSERT_EQ(::lstat(locks_.file(file).c_str(), &status), 0) << file;
      EXPECT_TRUE(S_ISREG(status.st_mode)) << file;
      EXPECT_EQ(status.st_mode & 07777, 0644U) << file;
      EXPECT_EQ(status.st_uid, ::geteuid()) << file;
      EXPECT_EQ(status.st_gid, root() ? line.st_gid : ::getegid()) << file;
    }
  }

  static constexpr gid_t line_group = 4321;

  // Starts the run with the options' environment and limits (the held
  // wait's preload first), sees it in its wait holding the line alone and
  // the lock directory holding `files` (the run's own, naming it), sends it
  // signo and gives how it ended; nothing if it never got there.
  std::optional<Outcome>
  signalled_in_the_wait(int signo, Options options,
                        const std::vector<std::string> &files) {
    options.args = {pty_.path, "h"};
    options.mounts = locks_.mounts();
    Child child{options};
    bool waiting = false;
    [&] {
      ASSERT_NO_FATAL_FAILURE(expect_waiting(child, pty_.path, "h"));
      waiting = true;
    }();
    if (!waiting) {
      return std::nullopt;
    }
    expect_own_files(child.pid(), files);
    // Held as every run holds it: else the checks that it let go of the
    // line could not fail.
    if (const auto held = exclusive(pty_)) {
      EXPECT_TRUE(*held) << "not in exclusive mode while held";
    }
    EXPECT_FALSE(others_can_open(pty_.path)) << "not held alone";
    if (::kill(child.pid(), signo) != 0) {
      ADD_FAILURE() << "kill: " << std::strerror(errno);
      return std::nullopt;
    }
    return child.finish(30s);
  }
  std::optional<Outcome> signalled_in_the_wait(int signo, Options options) {
    return signalled_in_the_wait(signo, std::move(options),
                                 pty_lock_names(pty_));
  }

  Pty pty_;
  PrivateLockDir locks_;
};
