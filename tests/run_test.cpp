// Drives the built mirolet binary against pseudo-terminal pairs and checks
// what its user reads and what a controller on the far side receives.
#include "json_leaves.hpp"
#include "live_process.hpp"
#include "scratch.hpp"
#include "sendable.hpp"
#include "serial/ports.hpp"
#include "serial/uucp_lock.hpp"
#include "stuck_fuse.hpp"
#include "util/fd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char **environ;

namespace {

using serial::Fd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;
// Where CIBAUD keeps the input speed; the kernel's IBSHIFT, which glibc
// does not export.
constexpr int input_speed_shift = 16;

// An unprivileged user must be able to execute the binary wherever the
// build tree lives, so it runs a world-readable copy.
class UnprivilegedCopy : public testing::Environment {
public:
  static std::string path() { return dir_ / "mirolet"; }
  void SetUp() override {
    dir_ = scratch_dir("test");
    ASSERT_FALSE(dir_.empty());
    std::filesystem::copy_file(MIROLET_BINARY, path());
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path().c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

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
  // Standard output goes to this file instead of the test's pipe.
  std::optional<std::string> stdout_path;
  std::optional<rlim_t> max_files;
  // The largest file the run may write (ulimit -f), in bytes.
  std::optional<rlim_t> max_file_size;
  std::vector<std::string> extra_env;
  // Set to be ignored before the exec, as nohup does.
  std::vector<int> ignored_signals;
  // Mounted in a private mount namespace of the child's: each source over
  // its target, "tmpfs" for an empty file system, "tmpfs-ro" for an empty
  // read-only one. As anyone but root the namespace belongs to a user
  // namespace that maps the user alone to itself, so that the run keeps
  // the user's own identity and no privilege (see mounts_unavailable()).
  std::vector<std::pair<std::string, std::string>> mounts;
  // A session of its own, without a controlling terminal: the open must
  // not make the device one.
  bool new_session = false;
  // A session of its own whose controlling terminal is this device.
  std::optional<std::string> controlling_terminal;
  // Blocked before the exec, as a parent that waits for them with sigwait
  // or signalfd passes them on.
  std::vector<int> blocked_signals;
  // An alarm() set before the exec, which outlives it.
  unsigned int alarm_seconds = 0;
  // Standard output is a one-page pipe that nobody reads, filled so that
  // exactly this many bytes still fit.
  std::optional<std::size_t> stdout_room;
  // $JOURNAL_STREAM, as systemd sets it for a unit that writes to the
  // journal, with "ERR" in it replaced by the "DEV:INO" of the run's
  // standard error pipe and "OUT" by its standard output's; unset when
  // nothing (the test's own variable never reaches the run).
  std::optional<std::string> journal_stream;
  // Standard output on standard error's pipe, as a unit's both are on its
  // one stream to the journal.
  bool stdout_on_stderr = false;
};

// What fd is, as systemd writes it into $JOURNAL_STREAM: "DEV:INO" in
// decimal, from the test's own fstat.
std::string stream_of(int fd) {
  struct stat status {};
  EXPECT_EQ(::fstat(fd, &status), 0) << std::strerror(errno);
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// text with every "ERR" and "OUT" in it replaced.
std::string journal_stream_text(std::string text, const std::string &err,
                                const std::string &out) {
  for (const auto &[word, stream] : {std::pair{"ERR", err}, {"OUT", out}}) {
    for (std::size_t at = 0; (at = text.find(word, at)) != std::string::npos;
         at += stream.size()) {
      text.replace(at, 3, stream);
    }
  }
  return text;
}

// The environment that preloads some of the tests' libraries into the tool,
// the first one's calls in front of the next one's.
std::vector<std::string>
preloading(std::initializer_list<const char *> libraries) {
  std::string list;
  for (const char *library : libraries) {
    list += (list.empty() ? "" : ":") + std::string{library};
  }
  return {"LD_PRELOAD=" + list, "ASAN_OPTIONS=verify_asan_link_order=0"};
}
std::vector<std::string> preloading(const char *library) {
  return preloading({library});
}

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// Waits for pid until timeout has passed; then kills it, and the test fails
// naming what did not end, instead of hanging the suite. Gives the status.
int wait_bounded(pid_t pid, std::chrono::milliseconds timeout,
                 const char *what) {
  const auto deadline = Clock::now() + timeout;
  int status = -1;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      return status;
    }
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << what << " still running after " << timeout.count()
                    << " ms: killed";
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Writes text whole into a file of /proc, as the child of a fork may.
bool write_proc(const char *path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool whole = ::write(fd, text.data(), text.size()) ==
                     static_cast<ssize_t>(text.size());
  ::close(fd);
  return whole;
}

// Puts the calling process in a mount namespace of its own. Root may make
// one; anyone else makes it inside a user namespace that maps the user,
// and its group, to itself alone: mounts may be made there, and a program
// exec'd there runs as the same user without any capability.
bool enter_mount_namespace(const std::string &uid_map,
                           const std::string &gid_map) {
  if (::geteuid() == 0) {
    return ::unshare(CLONE_NEWNS) == 0;
  }
  return ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
         write_proc("/proc/self/setgroups", "deny") &&
         write_proc("/proc/self/uid_map", uid_map) &&
         write_proc("/proc/self/gid_map", gid_map);
}

// Why a run cannot be given mounts of its own here, or nothing. Root always
// can; anyone else only where the kernel lets users make user namespaces.
std::optional<std::string> mounts_unavailable() {
  if (::geteuid() == 0) {
    return std::nullopt;
  }
  static const bool allowed = [] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::_exit(::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 ? 0 : 1);
    }
    const int status = wait_bounded(pid, 60s, "the user namespace probe");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  if (allowed) {
    return std::nullopt;
  }
  return "needs root, or user namespaces for an ordinary user: mounts a "
         "lock directory of the test's own";
}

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
    if (options.stdout_room) {
      // One page: whatever does not fit in it waits for a reader.
      const std::string filler(4096 - *options.stdout_room, '.');
      if (::fcntl(out_write.get(), F_SETPIPE_SZ, 4096) != 4096 ||
          ::write(out_write.get(), filler.data(), filler.size()) !=
              static_cast<ssize_t>(filler.size())) {
        ADD_FAILURE() << "filling the pipe: " << std::strerror(errno);
        return;
      }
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
      // The suite may itself run under systemd: whether the run's standard
      // error is the journal is only the options' to say.
      if (!std::string_view{*entry}.starts_with("JOURNAL_STREAM=")) {
        env_text.emplace_back(*entry);
      }
    }
    if (options.journal_stream) {
      env_text.push_back("JOURNAL_STREAM=" +
                         journal_stream_text(*options.journal_stream,
                                             stream_of(err_write.get()),
                                             stream_of(out_write.get())));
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

    // Written by the child into its user namespace's maps, when it needs
    // one; made here, as the child may not allocate.
    const std::string uid_map =
        std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1\n";
    const std::string gid_map =
        std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1\n";

    started_ = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      // What the test itself was started with (a shell's background job
      // ignores SIGINT) is not the run's to inherit: only the options say
      // what is ignored or blocked. Those the C library keeps for itself
      // refuse the call, which does no harm.
      for (int signo = 1; signo <= SIGRTMAX; ++signo) {
        if (signo != SIGKILL && signo != SIGSTOP) {
          ::signal(signo, SIG_DFL);
        }
      }
      // A run ended by a signal whose default action dumps core leaves no
      // core file in the test's directory.
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if ((options.new_session || options.controlling_terminal) &&
          ::setsid() < 0) {
        ::_exit(122);
      }
      // Opened without O_NOCTTY by a session leader that has none, it
      // becomes the session's controlling terminal.
      if (options.controlling_terminal &&
          ::open(options.controlling_terminal->c_str(), O_RDWR) < 0) {
        ::_exit(122);
      }
      for (const int signo : options.ignored_signals) {
        ::signal(signo, SIG_IGN);
      }
      sigset_t blocked;
      sigemptyset(&blocked);
      for (const int signo : options.blocked_signals) {
        sigaddset(&blocked, signo);
      }
      ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
      if (!options.mounts.empty() &&
          (!enter_mount_namespace(uid_map, gid_map) ||
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
        ::_exit(124);
      }
      for (const auto &[source, target] : options.mounts) {
        const int mounted =
            source.starts_with("tmpfs")
                ? ::mount("tmpfs", target.c_str(), "tmpfs",
                          source == "tmpfs-ro" ? MS_RDONLY : 0, nullptr)
                : ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND,
                          nullptr);
        if (mounted != 0) {
          ::_exit(124);
        }
      }
      ::dup2(err_write.get(), STDERR_FILENO);
      if (options.stdout_closed) {
        ::close(STDOUT_FILENO);
      } else if (options.stdout_on_stderr) {
        ::dup2(err_write.get(), STDOUT_FILENO);
      } else if (options.stdout_path) {
        const int file = ::open(options.stdout_path->c_str(), O_WRONLY);
        if (file < 0 || ::dup2(file, STDOUT_FILENO) < 0) {
          ::_exit(123);
        }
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
      if (options.max_file_size) {
        const rlimit limit{*options.max_file_size, *options.max_file_size};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
          ::_exit(125);
        }
      }
      if (options.user) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(*options.user) != 0 ||
            ::setuid(*options.user) != 0) {
          ::_exit(126);
        }
      }
      ::alarm(options.alarm_seconds);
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
      (void)wait_bounded(pid_, 60s, "mirolet");
    }
  }

  pid_t pid() const { return pid_; }

  // Taken just before the fork: nothing the child prints can come earlier,
  // however the test process is scheduled.
  Clock::time_point started() const { return started_; }

  // The reader of standard output leaves, as `head -n1` does.
  void close_stdout() { (void)out_.close(); }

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

  // Everything left on both streams, then the exit status. A run that has
  // not ended within the timeout, which no correct run comes near, is
  // killed and fails the test. With read_first false, the streams are read
  // only once the run has ended: a run blocked on a full pipe must end
  // without the test making room in it.
  Outcome finish(std::chrono::milliseconds timeout = 60s,
                 bool read_first = true) {
    const auto deadline = Clock::now() + timeout;
    const auto left = [&deadline] {
      return std::max(0ms,
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - Clock::now()));
    };
    Outcome outcome;
    if (!read_first) {
      outcome.status = wait_bounded(std::exchange(pid_, -1), left(), "mirolet");
    }
    outcome.out = std::move(pending_);
    while (read_some(out_, outcome.out, left())) {
    }
    while (read_some(err_, outcome.err, left())) {
    }
    if (read_first) {
      outcome.status = wait_bounded(std::exchange(pid_, -1), left(), "mirolet");
    }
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

  pid_t pid_ = -1;
  Clock::time_point started_;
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

// Switching users needs root; as anyone else those tests say so and skip.
bool root() { return ::geteuid() == 0; }
constexpr const char *needs_root =
    "needs root: runs the tool or a probe as another user";

// The user that an ordinary user's process runs as: nobody when the suite
// runs as root, the suite's own user otherwise.
std::optional<uid_t> ordinary_user() {
  return root() ? std::optional<uid_t>{nobody} : std::nullopt;
}

// Can an ordinary user open path right now? Exclusive use refuses them.
bool others_can_open(const std::string &path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (root() && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 ||
                   ::setuid(nobody) != 0)) {
      ::_exit(2);
    }
    ::_exit(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) >= 0 ? 0 : 1);
  }
  const int status = wait_bounded(pid, 60s, "the probe opening the line");
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Is anyone holding the line's flock, as picocom, tio or a run would?
bool locked(const std::string &path) {
  const Fd fd{::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)};
  if (!fd.is_open()) {
    ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return false;
  }
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Waits, up to a bound, until the run, started as process pid, has path
// open. Looks without touching the line, so that the look cannot make the
// run find it busy. Before the exec, the child still has the test's own
// descriptors: only once its arguments name path is it the run.
void expect_opened(pid_t pid, const std::string &path) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  const auto deadline = Clock::now() + 30s;
  for (;;) {
    std::ifstream cmdline_file{proc / "cmdline"};
    const std::string cmdline{std::istreambuf_iterator<char>{cmdline_file},
                              std::istreambuf_iterator<char>{}};
    if (cmdline.find('\0' + path + '\0') != std::string::npos) {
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
void expect_discarded_before_close(const CallLog &log) {
  const int discard = log.find({"tcflush 1", "ioctl TCFLSH 1"});
  EXPECT_GE(discard, 0) << "nothing discarded: " << log.text();
  EXPECT_LT(discard, log.find({"close"})) << log.text();
  EXPECT_EQ(
      log.find({"tcflush 0", "ioctl TCFLSH 0", "tcflush 2", "ioctl TCFLSH 2"}),
      -1)
      << "discarded the wrong queue: " << log.text();
}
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

// The lock file a run holds on the pty, in the machine's own lock directory,
// or nothing where that directory cannot be written (then the run holds none
// and the tests about it skip). No one else can have a file under the pty's
// name while the test holds the pty.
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

// A lock file's contents in the HDB form.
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
    end = text.find('\n', end == 0 ? 0 : end + 1);
  }
  return text.substr(0, end);
}

constexpr const char *line3 =
    "mirolet :: waiting 1 second to ensure fan controller is ready.";
constexpr const char *line4 = "mirolet :: sending data to fan controller";
constexpr const char *line5 =
    "mirolet :: sent all data in buffer and closed all streams.";

// Lines 1 to 3 of a run on device with data: the run is now in its
// one-second wait.
void expect_waiting(Child &child, const std::string &device,
                    const std::string &data) {
  EXPECT_EQ(child.next_line(), line1(device, data));
  ASSERT_TRUE(child.next_line().has_value());
  EXPECT_EQ(child.next_line(), line3);
}

// The stamp must be the local time at which the failure was written.
// east_of_utc: the child's time zone when the test gave it one (TZ), for
// a stamp that must be in that zone rather than the test's.
void expect_stamped(const std::string &err, const std::string &text,
                    std::optional<std::chrono::seconds> east_of_utc = {}) {
  ASSERT_GE(err.size(), 20U) << err;
  EXPECT_TRUE(std::regex_match(
      err.substr(0, 20), std::regex{R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"}))
      << err;
  EXPECT_EQ(err.substr(20), text + "\n");
  std::tm parsed{};
  ASSERT_NE(::strptime(err.c_str(), "%Y/%m/%d %H:%M:%S", &parsed), nullptr);
  parsed.tm_isdst = -1;
  const std::time_t stamped = east_of_utc
                                  ? ::timegm(&parsed) - east_of_utc->count()
                                  : std::mktime(&parsed);
  EXPECT_LE(std::abs(std::difftime(std::time(nullptr), stamped)), 10.0) << err;
}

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

bool same_attributes(const termios &a, const termios &b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag &&
         a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// What a failing open meets: a scratch directory, a pseudo-terminal, and
// another holder of it if the case sets one up.
struct Scene {
  std::filesystem::path dir;
  Pty pty;
  Fd holder;
};

// The C library's texts for the errors these runs meet: glibc's, or else
// musl's (which names itself with no macro). The unit tests pin both.
#ifdef __GLIBC__
const std::string not_a_tty = "inappropriate ioctl for device";
const std::string io_error = "input/output error";
const std::string no_descriptors = "too many open files";
#else
const std::string not_a_tty = "not a tty";
const std::string io_error = "I/O error";
const std::string no_descriptors = "no file descriptors available";
#endif

struct OpenFailureCase {
  const char *name;
  // Prepares the scene; gives the run's arguments and how it is started.
  Options (*setup)(Scene &);
  std::string text;
  // The tool's own open of the pseudo-terminal succeeded: whatever it
  // claimed or locked must be let go again.
  bool opened = false;
  // Another holder was in the way, or the device is no line: the
  // pseudo-terminal's attributes must be as before.
  bool untouched = false;
  // Another holder's exclusive use must still be in place afterwards.
  bool claim_left = false;
  bool needs_root = false;
  // Relies on an ioctl that qemu-user has no table entry for.
  bool native_only = false;
};
void PrintTo(const OpenFailureCase &c, std::ostream *os) { *os << c.name; }

// As picocom, tio or pyserial hold a line.
void hold(Scene &scene, int operation) {
  scene.holder =
      Fd{::open(scene.pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)};
  EXPECT_EQ(::flock(scene.holder.get(), operation | LOCK_NB), 0);
}

class OpenFailure : public testing::TestWithParam<OpenFailureCase> {
protected:
  void SetUp() override {
    if (GetParam().needs_root && !root()) {
      GTEST_SKIP() << needs_root;
    }
    if (GetParam().native_only && !emulator_command().empty()) {
      GTEST_SKIP() << "qemu-user answers TIOCGEXCL with an error instead of "
                      "passing it on; the native suite shows it on a real "
                      "kernel";
    }
    scene_.dir = scratch_dir("dir");
    ASSERT_FALSE(scene_.dir.empty());
  }
  void TearDown() override {
    if (!scene_.dir.empty()) {
      std::filesystem::remove_all(scene_.dir);
    }
  }

  Scene scene_;
};

TEST_P(OpenFailure, ReportsOneStampedLineAndExitsOne) {
  const OpenFailureCase &c = GetParam();
  Pty &pty = scene_.pty;
  const Options options = c.setup(scene_);
  const termios before = pty.attributes();
  const Outcome outcome = run(options);

  EXPECT_EQ(exit_code(outcome.status), 1) << outcome.err;
  EXPECT_EQ(outcome.out, line1(options.args[0], "x") + "\n");
  expect_stamped(outcome.err, c.text);
  EXPECT_EQ(pty.received(), "");
  if (c.untouched) {
    EXPECT_TRUE(same_attributes(pty.attributes(), before))
        << "the run changed a line that is not its to change";
  }
  if (c.claim_left) {
    EXPECT_FALSE(others_can_open(pty.path))
        << "the run cleared another holder's claim";
    ::ioctl(pty.slave.get(), TIOCNXCL);
  }
  if (c.opened) {
    (void)scene_.holder.close();
    EXPECT_FALSE(locked(pty.path)) << "a failed open left the line locked";
    EXPECT_TRUE(others_can_open(pty.path))
        << "a failed open left the line claimed";
  }
}

constexpr const char *own_terminal =
    "Invalid serial port: the caller's own terminal";

INSTANTIATE_TEST_SUITE_P(
    Devices, OpenFailure,
    testing::Values(
        OpenFailureCase{.name = "missing",
                        .setup = [](Scene &s) -> Options {
                          return {.args = {s.dir / "ttyUSB9", "x"}};
                        },
                        .text = "no such file or directory"},
        OpenFailureCase{.name = "directory",
                        .setup = [](Scene &s) -> Options {
                          return {.args = {s.dir, "x"}};
                        },
                        .text = "is a directory"},
        OpenFailureCase{.name = "not_a_terminal",
                        .setup = [](Scene &) -> Options {
                          return {.args = {"/dev/null", "x"}};
                        },
                        .text = "Invalid serial port: error getting term "
                                "settings: " +
                                not_a_tty},
        OpenFailureCase{
            .name = "permission",
            .setup = [](Scene &s) -> Options {
              // No bits at all: even the owner is refused.
              ::fchmod(s.pty.slave.get(), 0);
              return {.args = {s.pty.path, "x"}, .user = ordinary_user()};
            },
            .text = "Permission denied"},
        OpenFailureCase{
            .name = "claimed",
            .setup = [](Scene &s) -> Options {
              ::ioctl(s.pty.slave.get(), TIOCEXCL);
              return {.args = {s.pty.path, "x"}, .user = ordinary_user()};
            },
            .text = "Serial port busy",
            .untouched = true,
            .claim_left = true},
        OpenFailureCase{.name = "claimed_open_to_root",
                        .setup = [](Scene &s) -> Options {
                          // Root gets past TIOCEXCL in the kernel; the tool
                          // must look.
                          ::ioctl(s.pty.slave.get(), TIOCEXCL);
                          return {.args = {s.pty.path, "x"}};
                        },
                        .text = "Serial port busy",
                        .untouched = true,
                        .claim_left = true,
                        .needs_root = true,
                        .native_only = true},
        OpenFailureCase{.name = "locked",
                        .setup = [](Scene &s) -> Options {
                          hold(s, LOCK_EX);
                          return {.args = {s.pty.path, "x"}};
                        },
                        .text = "Serial port busy",
                        .opened = true,
                        .untouched = true},
        OpenFailureCase{.name = "locked_shared",
                        .setup = [](Scene &s) -> Options {
                          hold(s, LOCK_SH);
                          return {.args = {s.pty.path, "x"}};
                        },
                        .text = "Serial port busy",
                        .opened = true,
                        .untouched = true},
        OpenFailureCase{.name = "no_descriptor_for_pipe",
                        .setup = [](Scene &s) -> Options {
                          // Three standard descriptors and the pipe leave
                          // none for the device: found out before it is
                          // opened, and told as the pipe's failure.
                          return {.args = {s.pty.path, "x"}, .max_files = 5};
                        },
                        .text = "Invalid serial port: error opening "
                                "signaling pipe: " +
                                no_descriptors,
                        .untouched = true},
        OpenFailureCase{.name = "no_descriptor_at_all",
                        .setup = [](Scene &s) -> Options {
                          return {.args = {s.pty.path, "x"}, .max_files = 4};
                        },
                        .text = "Invalid serial port: error opening "
                                "signaling pipe: " +
                                no_descriptors,
                        .untouched = true},
        OpenFailureCase{.name = "own_terminal_by_its_name",
                        .setup = [](Scene &s) -> Options {
                          return {.args = {s.pty.path, "x"},
                                  .controlling_terminal = s.pty.path};
                        },
                        .text = own_terminal,
                        .opened = true,
                        .untouched = true},
        OpenFailureCase{.name = "own_terminal_as_dev_tty",
                        .setup = [](Scene &s) -> Options {
                          return {.args = {"/dev/tty", "x"},
                                  .controlling_terminal = s.pty.path};
                        },
                        .text = own_terminal,
                        .untouched = true},
        OpenFailureCase{.name = "pseudo_terminal_master",
                        .setup = [](Scene &) -> Options {
                          return {.args = {"/dev/ptmx", "x"}};
                        },
                        .text = "Invalid serial port: a pseudo-terminal "
                                "master, with nothing on its other side"}),
    [](const auto &info) { return std::string{info.param.name}; });

// Who starts the second run while the first holds the line: an ordinary
// user is kept out by the kernel, root only by the tool itself.
class SecondRun : public testing::TestWithParam<bool> {};

TEST_P(SecondRun, IsRefusedWhileTheFirstHoldsTheLine) {
  const bool as_root = GetParam();
  if (as_root && !root()) {
    GTEST_SKIP() << needs_root;
  }
  Pty pty;
  Child first{{.args = {pty.path, "1"}}};
  ASSERT_NO_FATAL_FAILURE(expect_waiting(first, pty.path, "1"));

  const Outcome second =
      run({.args = {pty.path, "2"},
           .user = as_root ? std::nullopt : ordinary_user()});
  EXPECT_EQ(exit_code(second.status), 1);
  expect_stamped(second.err, "Serial port busy");

  const Outcome first_outcome = first.finish();
  EXPECT_EQ(exit_code(first_outcome.status), 0) << first_outcome.err;
  EXPECT_EQ(pty.received(1s), "1");

  const Outcome third = run({.args = {pty.path, "3"}, .user = ordinary_user()});
  EXPECT_EQ(exit_code(third.status), 0) << third.err;
  EXPECT_EQ(pty.received(1s), "3");
}

INSTANTIATE_TEST_SUITE_P(Users, SecondRun, testing::Values(false, true),
                         [](const auto &info) {
                           return info.param ? "root" : "ordinary_user";
                         });

TEST(Run, OfTwoRunsStartedTogetherOnlyOneReachesTheLine) {
  Pty pty;
  Child a{{.args = {pty.path, "a"}}};
  Child b{{.args = {pty.path, "b"}}};
  const Outcome first = a.finish();
  const Outcome second = b.finish();
  EXPECT_EQ(exit_code(first.status) + exit_code(second.status), 1)
      << first.err << second.err;
  const std::string busy_err =
      exit_code(first.status) == 1 ? first.err : second.err;
  expect_stamped(busy_err, "Serial port busy");
  EXPECT_EQ(pty.received(1s).size(), 1U);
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

struct TerminationCase {
  const char *name;
  int signo;
  // The line's output is suspended, so that the signal finds the run in
  // its write rather than in the wait.
  bool stalled = false;
  // Ignored by the parent, as under nohup: the run must go on.
  bool ignored = false;
  // Standard output is a pipe nobody reads, full after line 1: the signal
  // finds the run writing line 2 with the line held.
  bool stdout_stalled = false;
  // Not sent by the test: an alarm() the parent set before the exec.
  bool from_alarm = false;
};
void PrintTo(const TerminationCase &c, std::ostream *os) { *os << c.name; }

class Termination : public testing::TestWithParam<TerminationCase> {};

TEST_P(Termination, LetsGoOfTheLineAndEndsByTheSignal) {
  const TerminationCase &c = GetParam();
  Pty pty;
  CallLog log;
  if (c.stalled) {
    ASSERT_EQ(::tcflow(pty.slave.get(), TCOOFF), 0);
  }
  Options options{.args = {pty.path, "t"}, .extra_env = log.env()};
  if (c.ignored) {
    options.ignored_signals = {c.signo};
  }
  const std::string first_line = line1(pty.path, "t") + "\n";
  if (c.stdout_stalled) {
    options.stdout_room = first_line.size();
  }
  if (c.from_alarm) {
    // Due in the stalled write (or, on a slow machine, the wait), long
    // before the write's 5 s run out.
    options.alarm_seconds = 3;
  }
  Child child{options};
  if (c.stdout_stalled) {
    ASSERT_NO_FATAL_FAILURE(expect_opened(child.pid(), pty.path));
    // Into the blocked write of line 2.
    std::this_thread::sleep_for(200ms);
  } else {
    ASSERT_NO_FATAL_FAILURE(expect_waiting(child, pty.path, "t"));
  }
  const auto lock_file = run_lock_file(pty);
  if (lock_file) {
    EXPECT_EQ(file_text(*lock_file), hdb(child.pid()));
  }
  if (c.stalled && !c.from_alarm) {
    EXPECT_EQ(child.next_line(), line4);
    // Into the blocked write.
    std::this_thread::sleep_for(200ms);
  }
  if (!c.from_alarm) {
    ASSERT_EQ(::kill(child.pid(), c.signo), 0);
  }
  // Reading standard output first would let a blocked line through.
  const Outcome outcome = child.finish(60s, !c.stdout_stalled);

  if (c.ignored) {
    EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
    EXPECT_EQ(pty.received(1s), "t");
    return;
  }
  ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.status << outcome.err;
  EXPECT_EQ(WTERMSIG(outcome.status), c.signo);
  EXPECT_EQ(outcome.err, "");
  std::string expected_out;
  if (c.stdout_stalled) {
    expected_out = std::string(4096 - first_line.size(), '.') + first_line;
  } else if (c.from_alarm && outcome.out == std::string{line4} + "\n") {
    expected_out = outcome.out; // the alarm found the run in its write
  }
  EXPECT_EQ(outcome.out, expected_out) << "went on after the signal";
  EXPECT_FALSE(locked(pty.path)) << "the lock outlived the run";
  if (lock_file) {
    EXPECT_FALSE(std::filesystem::exists(*lock_file))
        << "the lock file outlived the run";
  }
  EXPECT_TRUE(others_can_open(pty.path)) << "the claim outlived the run";
  expect_discarded_before_close(log);
  if (c.stalled) {
    ASSERT_EQ(::tcflow(pty.slave.get(), TCOON), 0);
  }
  EXPECT_EQ(pty.received(200ms), "") << "sent despite the signal";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Termination,
    testing::Values(
        TerminationCase{.name = "sigterm_in_the_wait", .signo = SIGTERM},
        TerminationCase{.name = "sigint_in_the_wait", .signo = SIGINT},
        TerminationCase{.name = "sighup_in_the_wait", .signo = SIGHUP},
        TerminationCase{.name = "sigterm_in_a_stalled_write",
                        .signo = SIGTERM,
                        .stalled = true},
        TerminationCase{.name = "sighup_ignored_by_the_parent",
                        .signo = SIGHUP,
                        .ignored = true},
        TerminationCase{.name = "sigterm_with_standard_output_stalled",
                        .signo = SIGTERM,
                        .stdout_stalled = true},
        TerminationCase{.name = "alarm_from_the_parent",
                        .signo = SIGALRM,
                        .stalled = true,
                        .from_alarm = true}),
    [](const auto &info) { return std::string{info.param.name}; });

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
std::string pty_lock_name(const Pty &pty) {
  return "LCK..pts_" + pty.path.substr(std::string_view{"/dev/pts/"}.size());
}
std::vector<std::string> pty_lock_names(const Pty &pty) {
  const std::string number =
      pty.path.substr(std::string_view{"/dev/pts/"}.size());
  return {"LCK.." + number, "LCK..pts_" + number};
}

// Whether the line is in exclusive mode (TIOCEXCL), which the kernel keeps
// on a pseudo-terminal after the last close of its slave while the master
// is open; nothing where the kernel (or an emulator) cannot tell.
std::optional<bool> exclusive(const Pty &pty) {
  int held = 0;
  if (::ioctl(pty.slave.get(), TIOCGEXCL, &held) != 0) {
    return std::nullopt;
  }
  return held != 0;
}

// Nothing of the run's is left on the line or in the lock directory, and
// the next run, an ordinary one, sends.
void expect_let_go(const Pty &pty, const PrivateLockDir &locks) {
  EXPECT_EQ(locks.names(), std::vector<std::string>{})
      << "left in the lock directory";
  if (const auto held = exclusive(pty)) {
    EXPECT_FALSE(*held) << "exclusive mode outlived the run";
  }
  EXPECT_TRUE(others_can_open(pty.path)) << "the claim outlived the run";
  EXPECT_FALSE(locked(pty.path)) << "the flock outlived the run";
  const Outcome next = run({.args = {pty.path, "n"}, .mounts = locks.mounts()});
  EXPECT_EQ(exit_code(next.status), 0) << next.status << next.err;
  EXPECT_EQ(pty.received(1s), "n") << "the next run did not send";
  EXPECT_EQ(locks.names(), std::vector<std::string>{})
      << "the next run left files";
}

// Standard error as the tool wrote it. Under qemu-user a guest that a signal
// ends with a core dump gets a line of the emulator's own there ("qemu:
// uncaught target signal 3 (Quit) - core dumped"), which is taken out.
std::string tool_stderr(std::string err) {
  if (emulator_command().empty()) {
    return err;
  }
  constexpr std::string_view note = "qemu: uncaught target signal ";
  for (std::size_t at = err.find(note); at != std::string::npos;
       at = err.find(note, at)) {
    const std::size_t end = err.find('\n', at);
    err.erase(at, end == std::string::npos ? end : end + 1 - at);
  }
  return err;
}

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

struct EndingCase {
  const char *name;
  int signo;
};
void PrintTo(const EndingCase &c, std::ostream *os) { *os << c.name; }

class EndingSignal : public HeldRun,
                     public testing::WithParamInterface<EndingCase> {};

// Every signal whose default action ends the process (signal(7): Term and
// Core, and the real-time ones), sent by another process while the run
// waits with the line held: the run lets go of every claim and ends by that
// signal, and the next run finds the line free.
TEST_P(EndingSignal, LetsGoOfEveryClaimAndEndsByTheSignal) {
  const int signo = GetParam().signo;
  if (!sendable(signo)) {
    GTEST_SKIP() << "the emulator cannot carry " << ::strsignal(signo);
  }
  const auto outcome = signalled_in_the_wait(
      signo, {.extra_env = preloading(HELD_WAIT_PRELOAD)});
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(WIFSIGNALED(outcome->status)) << outcome->status << outcome->err;
  EXPECT_EQ(WTERMSIG(outcome->status), signo)
      << "ended by " << ::strsignal(WTERMSIG(outcome->status));
  EXPECT_EQ(outcome->out, "") << "went on after the signal";
  EXPECT_EQ(tool_stderr(outcome->err), "");
  EXPECT_EQ(pty_.received(), "") << "sent despite the signal";
  expect_let_go(pty_, locks_);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EndingSignal,
    testing::Values(
        EndingCase{"sigint", SIGINT}, EndingCase{"sigterm", SIGTERM},
        EndingCase{"sighup", SIGHUP}, EndingCase{"sigusr1", SIGUSR1},
        EndingCase{"sigusr2", SIGUSR2}, EndingCase{"sigxcpu", SIGXCPU},
        EndingCase{"sigvtalrm", SIGVTALRM}, EndingCase{"sigprof", SIGPROF},
        EndingCase{"sigio", SIGIO}, EndingCase{"sigsys", SIGSYS},
        EndingCase{"sigpwr", SIGPWR}, EndingCase{"sigstkflt", SIGSTKFLT},
        EndingCase{"sigrtmin", SIGRTMIN},
        EndingCase{"sigrtmin_2", SIGRTMIN + 2},
        EndingCase{"sigrtmax", SIGRTMAX}, EndingCase{"sigquit", SIGQUIT},
        EndingCase{"sigabrt", SIGABRT}, EndingCase{"sigtrap", SIGTRAP},
        EndingCase{"sigalrm", SIGALRM},
        // Sent, not raised by a write past the file size limit
        // or a fault of the run's: as any other termination.
        EndingCase{"sigxfsz", SIGXFSZ}, EndingCase{"sigsegv_sent", SIGSEGV},
        EndingCase{"sigbus_sent", SIGBUS}, EndingCase{"sigill_sent", SIGILL},
        EndingCase{"sigfpe_sent", SIGFPE},
        // The number the run's own ticks use, from another
        // process.
        EndingCase{"sigrtmin_1", SIGRTMIN + 1}),
    [](const auto &info) { return std::string{info.param.name}; });

// Whether memory comes back once the unwinding has freed some: then only
// the allocation that failed fails.
class OutOfMemory : public HeldRun, public testing::WithParamInterface<bool> {};

// Memory runs out (std::bad_alloc) while the run holds the line: the run
// fails as on any failure, exit status 1 and the stamped failure line, once
// the line and every claim on it are let go; where not even the failure
// line can be made, its text alone. Memory fails from line 3 on; SIGWINCH,
// which the interrupt preload catches and which ends no run, ends the held
// wait, and the allocation for line 4 fails.
TEST_P(OutOfMemory, LetsGoOfEveryClaimAndFails) {
  auto env =
      preloading({HELD_WAIT_PRELOAD, INTERRUPT_PRELOAD, ALLOC_FAILURE_PRELOAD});
  env.push_back("MIROLET_ALLOC_FAIL_AT_TEXT=waiting 1 second");
  const bool comes_back = GetParam();
  if (comes_back) {
    env.push_back("MIROLET_ALLOC_FAILURES=1");
  }
  const auto outcome = signalled_in_the_wait(SIGWINCH, {.extra_env = env});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(exit_code(outcome->status), 1) << outcome->status << outcome->err;
  EXPECT_EQ(outcome->out, "");
  if (comes_back) {
    expect_stamped(outcome->err, "cannot allocate memory");
  } else {
    EXPECT_EQ(outcome->err, "cannot allocate memory\n");
  }
  EXPECT_EQ(pty_.received(), "") << "sent without memory for line 4";
  expect_let_go(pty_, locks_);
}

INSTANTIATE_TEST_SUITE_P(Allocations, OutOfMemory, testing::Bool(),
                         [](const auto &info) {
                           return info.param ? "once" : "from_then_on";
                         });

// A file size limit too small for a lock file (ulimit -f 0): the write of
// the file raises no SIGXFSZ to end the run, its temporary file is removed
// and the name is left unclaimed, as in a full lock directory; the flock
// and exclusive mode still hold the line, and the run sends once SIGWINCH
// (caught by the interrupt preload) ends the held wait.
using FileSizeLimit = HeldRun;

TEST_F(FileSizeLimit, LeavesTheNameUnclaimedAndTheRunSends) {
  const auto outcome = signalled_in_the_wait(
      SIGWINCH,
      {.max_file_size = 0,
       .extra_env = preloading({HELD_WAIT_PRELOAD, INTERRUPT_PRELOAD})},
      {});
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(WIFEXITED(outcome->status))
      << "ended by " << ::strsignal(WTERMSIG(outcome->status));
  EXPECT_EQ(exit_code(outcome->status), 0) << outcome->err;
  EXPECT_EQ(outcome->err, "");
  EXPECT_EQ(outcome->out, std::string{line4} + "\n" + line5 + "\n");
  EXPECT_EQ(pty_.received(1s), "h");
  expect_let_go(pty_, locks_);
}

// A second run while the first holds the line is refused, and leaves the
// first's files as they were: taken for a stranger's, they would be
// replaced by its own and removed with them, and a third run could then
// open the line under the first.
TEST_F(HeldRun, ASecondRunLeavesTheFirstRunsFilesAsTheyWere) {
  // Not open to all, or any file under the line's name would count.
  ASSERT_EQ(::fchmod(pty_.slave.get(), 0660), 0);
  Child first{{.args = {pty_.path, "1"},
               .extra_env = preloading({HELD_WAIT_PRELOAD, INTERRUPT_PRELOAD}),
               .mounts = locks_.mounts()}};
  ASSERT_NO_FATAL_FAILURE(expect_waiting(first, pty_.path, "1"));
  const std::vector<std::string> files = pty_lock_names(pty_);
  expect_own_files(first.pid(), files);

  const Outcome second =
      run({.args = {pty_.path, "2"}, .mounts = locks_.mounts()});
  EXPECT_EQ(exit_code(second.status), 1) << second.err;
  expect_stamped(second.err, "Serial port busy");
  expect_own_files(first.pid(), files);

  ASSERT_EQ(::fchmod(pty_.slave.get(), 0666), 0); // for expect_let_go
  ASSERT_EQ(::kill(first.pid(), SIGWINCH), 0);    // ends the held wait
  const Outcome outcome = first.finish(30s);
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(pty_.received(1s), "1");
  expect_let_go(pty_, locks_);
}

// Another program's UUCP lock file on the line, as minicom leaves one: its
// holder alive or gone, and the file as it was afterwards either way.
struct ForeignLockCase {
  const char *name;
  bool holder_alive;
};
void PrintTo(const ForeignLockCase &c, std::ostream *os) { *os << c.name; }

class ForeignLock : public testing::TestWithParam<ForeignLockCase> {};

TEST_P(ForeignLock, BlocksOnlyWhileItsHolderLives) {
  Pty pty;
  if (const auto why = PrivateLockDir::unavailable()) {
    GTEST_SKIP() << *why;
  }
  const PrivateLockDir locks;
  const std::string file = locks.file(pty_lock_name(pty));
  // A process that lives for the test, or one already reaped.
  const pid_t holder = ::fork();
  if (holder == 0) {
    if (!GetParam().holder_alive) {
      ::_exit(0);
    }
    for (;;) {
      ::pause();
    }
  }
  if (!GetParam().holder_alive) {
    ::waitpid(holder, nullptr, 0);
  }
  const std::string contents = hdb(holder);
  std::ofstream{file} << contents;
  const termios before = pty.attributes();

  const Outcome outcome =
      run({.args = {pty.path, "L"}, .mounts = locks.mounts()});

  if (GetParam().holder_alive) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(exit_code(outcome.status), 1);
    EXPECT_EQ(outcome.out, line1(pty.path, "L") + "\n");
    expect_stamped(outcome.err, "Serial port busy");
    EXPECT_TRUE(same_attributes(pty.attributes(), before))
        << "the line was opened";
    EXPECT_EQ(pty.received(200ms), "");
  } else {
    EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
    EXPECT_EQ(pty.received(1s), "L");
  }
  if (GetParam().holder_alive) {
    EXPECT_EQ(file_text(file), contents) << "a live holder's file changed";
  } else {
    EXPECT_FALSE(std::filesystem::exists(file))
        << "a stale file was neither replaced nor removed with the run's own";
  }
}

INSTANTIATE_TEST_SUITE_P(Holders, ForeignLock,
                         testing::Values(ForeignLockCase{"live", true},
                                         ForeignLockCase{"stale", false}),
                         [](const auto &info) {
                           return std::string{info.param.name};
                         });

TEST(Run, HoldsALockFileWithItsPidWhileItHasTheLine) {
  Pty pty;
  if (const auto why = PrivateLockDir::unavailable()) {
    GTEST_SKIP() << *why;
  }
  const PrivateLockDir locks;
  const std::string file = locks.file(pty_lock_name(pty));
  Child child{{.args = {pty.path, "k"}, .mounts = locks.mounts()}};
  ASSERT_NO_FATAL_FAILURE(expect_waiting(child, pty.path, "k"));
  EXPECT_EQ(file_text(file), hdb(child.pid()));
  const Outcome outcome = child.finish();
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(pty.received(1s), "k");
  EXPECT_EQ(locks.names(), std::vector<std::string>{}) << "left behind";
}

// Hardened units may see /run read-only; some systems' lock directory is
// root's alone. Neither may cost the controller its byte.
TEST(Run, SendsWhereTheLockDirectoryIsReadOnly) {
  if (!root()) {
    GTEST_SKIP() << "needs root: mounts over /run/lock in a namespace";
  }
  if (!std::filesystem::is_directory("/run/lock")) {
    GTEST_SKIP() << "no /run/lock to mount over";
  }
  Pty pty;
  const Outcome outcome =
      run({.args = {pty.path, "r"}, .mounts = {{"tmpfs-ro", "/run/lock"}}});
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(pty.received(1s), "r");
}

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

// A signal that does not end the process, caught by a handler of the
// preload's, every 100 ms all through the wait: a wait restarted in full
// after each one would never end while they keep coming, and one cut short
// would end before its second. Neither depends on how promptly the test
// runs.
TEST(Run, SignalsNeitherShortenNorRestartTheWait) {
  Pty pty;
  Child child{
      {.args = {pty.path, "s"}, .extra_env = preloading(INTERRUPT_PRELOAD)}};
  ASSERT_NO_FATAL_FAILURE(expect_waiting(child, pty.path, "s"));
  const auto waiting_seen = Clock::now();
  std::optional<std::string> next;
  while (!next && Clock::now() - waiting_seen < 30s) {
    ASSERT_EQ(::kill(child.pid(), SIGWINCH), 0);
    next = child.next_line(100ms);
  }
  EXPECT_EQ(next, line4) << "the wait went on while signals kept coming";
  EXPECT_GE(Clock::now() - child.started(), 1s);

  const Outcome outcome = child.finish();
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(pty.received(1s), "s");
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

struct UsageCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string out_first_line;
  // All of standard error: for bad usage, the usage line and what was
  // wrong, and nothing else.
  std::string err;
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
  EXPECT_EQ(outcome.err, GetParam().err);
  EXPECT_TRUE(same_attributes(pty.attributes(), before));
  EXPECT_EQ(pty.received(), "");
}

constexpr const char *usage_line =
    "usage: mirolet DEVICE DATA, or mirolet --byte N DEVICE";
const std::string byte_range =
    "--byte takes a byte from 0 to 255 (no leading zero) or 0x0 to 0xff";
const std::string usage_and(const std::string &problem) {
  return std::string{usage_line} + "\nmirolet: " + problem + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, Usage,
    testing::Values(
        UsageCase{"none", {}, 2, "", usage_and("DEVICE and DATA are missing")},
        UsageCase{"device_only", {"PTY"}, 2, "", usage_and("DATA is missing")},
        UsageCase{"empty_data", {"PTY", ""}, 2, "", usage_and("DATA is empty")},
        UsageCase{
            "empty_device", {"", "x"}, 2, "", usage_and("DEVICE is empty")},
        UsageCase{"only_end_of_options",
                  {"--"},
                  2,
                  "",
                  usage_and("DEVICE and DATA are missing")},
        UsageCase{"end_of_options_and_device",
                  {"--", "PTY"},
                  2,
                  "",
                  usage_and("DATA is missing")},
        UsageCase{"unknown_option",
                  {"--verbose", "PTY", "F"},
                  2,
                  "",
                  usage_and("unknown option '--verbose'")},
        UsageCase{"unknown_short_option",
                  {"-x", "PTY", "F"},
                  2,
                  "",
                  usage_and("unknown option '-x'")},
        UsageCase{"wait_not_a_number",
                  {"--wait", "1.5x", "PTY", "F"},
                  2,
                  "",
                  usage_and("--wait takes a whole number of seconds from 0 "
                            "to 86400, not '1.5x'")},
        UsageCase{"wait_without_seconds",
                  {"-w"},
                  2,
                  "",
                  usage_and("-w takes a whole number of seconds from 0 to "
                            "86400")},
        UsageCase{"byte_over_255",
                  {"--byte", "256", "PTY"},
                  2,
                  "",
                  usage_and(byte_range + ", not '256'")},
        UsageCase{"byte_leading_zero",
                  {"--byte", "010", "PTY"},
                  2,
                  "",
                  usage_and(byte_range + ", not '010'")},
        UsageCase{"byte_hex_prefix_alone",
                  {"--byte=0x", "PTY"},
                  2,
                  "",
                  usage_and(byte_range + ", not '0x'")},
        UsageCase{"byte_hex_over_255",
                  {"--byte", "0x100", "PTY"},
                  2,
                  "",
                  usage_and(byte_range + ", not '0x100'")},
        UsageCase{
            "byte_without_value", {"--byte"}, 2, "", usage_and(byte_range)},
        UsageCase{"byte_without_device",
                  {"--byte", "0"},
                  2,
                  "",
                  usage_and("DEVICE is missing")},
        UsageCase{"byte_and_data",
                  {"--byte", "0", "PTY", "F"},
                  2,
                  "",
                  usage_and("--byte takes the place of DATA, but DATA 'F' "
                            "is given too")},
        UsageCase{
            "help_after_byte", {"--byte", "0", "--help"}, 0, usage_line, ""},
        UsageCase{"short_help", {"-h"}, 0, usage_line, ""},
        UsageCase{"long_help", {"--help"}, 0, usage_line, ""},
        UsageCase{
            "help_before_a_run", {"--help", "PTY", "x"}, 0, usage_line, ""},
        UsageCase{
            "short_help_before_a_run", {"-h", "PTY", "x"}, 0, usage_line, ""},
        UsageCase{"version", {"--version"}, 0, "mirolet " MIROLET_VERSION, ""},
        UsageCase{"version_before_a_run",
                  {"--version", "PTY", "x"},
                  0,
                  "mirolet " MIROLET_VERSION,
                  ""}),
    [](const auto &info) { return std::string{info.param.name}; });

TEST(Run, ListingNothingSaysSoAndSucceeds) {
  if (!root()) {
    GTEST_SKIP() << "needs root: hides /sys in a mount namespace";
  }
  const Outcome outcome =
      run({.args = {"--list"}, .mounts = {{"tmpfs", "/sys"}}});
  EXPECT_EQ(exit_code(outcome.status), 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "no serial devices found\n");

  const Outcome journal = run({.args = {"--list"},
                               .mounts = {{"tmpfs", "/sys"}},
                               .journal_stream = "ERR"});
  EXPECT_EQ(exit_code(journal.status), 0);
  EXPECT_EQ(journal.out, "");
  EXPECT_EQ(journal.err, "<3>no serial devices found\n");
}

TEST(Run, EndOfOptionsMakesTheNextArgumentTheDevice) {
  const Outcome odd = run({.args = {"--", "-odd-name", "F"}});
  EXPECT_EQ(exit_code(odd.status), 1);
  EXPECT_EQ(odd.out, line1("-odd-name", "F") + "\n");
  expect_stamped(odd.err, "no such file or directory");

  Pty pty;
  const Outcome sent = run({.args = {"--", pty.path, "F"}});
  EXPECT_EQ(exit_code(sent.status), 0) << sent.err;
  EXPECT_EQ(sent.out.substr(0, sent.out.find('\n')), line1(pty.path, "F"));
  EXPECT_EQ(pty.received(1s), "F");
}

// What --help, --version and --list print is their whole result: output
// that cannot be written is a failure, as for any command-line tool.
class UnwritableOutput : public testing::TestWithParam<const char *> {};

TEST_P(UnwritableOutput, IsReportedWithExitStatusOne) {
  if (std::string{GetParam()} == "--list" && serial::list_ports("/").empty()) {
    GTEST_SKIP() << "no serial device on this machine: --list writes nothing "
                    "to standard output";
  }
  const Outcome outcome =
      run({.args = {GetParam()}, .stdout_path = "/dev/full"});
  EXPECT_EQ(exit_code(outcome.status), 1);
  EXPECT_EQ(outcome.err, "mirolet: error writing to standard output: no "
                         "space left on device\n");
}

INSTANTIATE_TEST_SUITE_P(Options, UnwritableOutput,
                         testing::Values("--help", "--version", "--list"),
                         [](const auto &info) {
                           return std::string{info.param + 2};
                         });

// Under systemd, standard error is a stream to the journal that
// $JOURNAL_STREAM names. There every line on it begins with "<3>", which
// journald takes for priority err and strips; anywhere else, and on
// standard output always, each line is what it is without the journal.
struct JournalCase {
  const char *name;
  std::optional<std::string> journal_stream;
  bool marked;
};
void PrintTo(const JournalCase &c, std::ostream *os) { *os << c.name; }

class Journal : public testing::TestWithParam<JournalCase> {
protected:
  // What standard error holds for text: marked or not, as the case says.
  static std::string expected(const std::string &text) {
    return GetParam().marked ? "<3>" + text : text;
  }
};

constexpr const char *missing_device = "/nonexistent/ttyUSB0";

TEST_P(Journal, MarksTheFailureLineOnlyWhereStandardErrorIsTheJournal) {
  const Outcome outcome = run({.args = {missing_device, "x"},
                               .journal_stream = GetParam().journal_stream});
  EXPECT_EQ(exit_code(outcome.status), 1);
  EXPECT_EQ(outcome.out, line1(missing_device, "x") + "\n");
  const std::string mark = GetParam().marked ? "<3>" : "";
  ASSERT_EQ(outcome.err.substr(0, mark.size()), mark) << outcome.err;
  expect_stamped(outcome.err.substr(mark.size()), "no such file or directory");
}

TEST_P(Journal, MarksBothLinesOfAUsageError) {
  const Outcome none = run({.journal_stream = GetParam().journal_stream});
  EXPECT_EQ(exit_code(none.status), 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, expected(std::string{usage_line} + "\n") +
                          expected("mirolet: DEVICE and DATA are missing\n"));

  // A unit's settings give --wait and --byte their values.
  const Outcome wait = run({.args = {"--wait", "soon", missing_device, "x"},
                            .journal_stream = GetParam().journal_stream});
  EXPECT_EQ(exit_code(wait.status), 2);
  EXPECT_EQ(wait.err, expected(std::string{usage_line} + "\n") +
                          expected("mirolet: --wait takes a whole number of "
                                   "seconds from 0 to 86400, not 'soon'\n"));
  const Outcome byte = run({.args = {"--byte", "0x100", missing_device},
                            .journal_stream = GetParam().journal_stream});
  EXPECT_EQ(exit_code(byte.status), 2);
  EXPECT_EQ(byte.err,
            expected(std::string{usage_line} + "\n") +
                expected("mirolet: " + byte_range + ", not '0x100'\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Journal,
    testing::Values(JournalCase{"standard_error", "ERR", true},
                    JournalCase{"unset", std::nullopt, false},
                    JournalCase{"standard_output", "OUT", false},
                    JournalCase{"another_stream", "0:0", false},
                    JournalCase{"empty", "", false},
                    JournalCase{"garbage", "journal", false},
                    JournalCase{"text_after", "ERRx", false},
                    JournalCase{"blank_before", " ERR", false},
                    JournalCase{"blank_after", "ERR ", false},
                    JournalCase{"sign", "+ERR", false},
                    JournalCase{"third_number", "ERR:1", false}),
    [](const auto &info) { return std::string{info.param.name}; });

// Both of a unit's outputs on its one stream to the journal, as systemd
// connects them by default: the progress lines stay as they are, at the
// unit's own priority; only the failure line is marked.
TEST(Run, NeverMarksAProgressLineInTheJournal) {
  Pty pty;
  const Outcome sent = run({.args = {pty.path, "j"},
                            .journal_stream = "ERR",
                            .stdout_on_stderr = true});
  EXPECT_EQ(exit_code(sent.status), 0) << sent.err;
  EXPECT_EQ(sent.out, "");
  std::istringstream lines{sent.err};
  std::vector<std::string> progress;
  for (std::string line; std::getline(lines, line);) {
    progress.push_back(line);
  }
  ASSERT_EQ(progress.size(), 5U) << sent.err;
  EXPECT_EQ(progress[0], line1(pty.path, "j"));
  EXPECT_TRUE(progress[1].starts_with("mirolet :: took ")) << progress[1];
  EXPECT_EQ(progress[2], line3);
  EXPECT_EQ(progress[3], line4);
  EXPECT_EQ(progress[4], line5);
  EXPECT_EQ(pty.received(1s), "j");

  const Outcome failed = run({.args = {missing_device, "x"},
                              .journal_stream = "ERR",
                              .stdout_on_stderr = true});
  EXPECT_EQ(exit_code(failed.status), 1);
  const std::string first = line1(missing_device, "x") + "\n<3>";
  ASSERT_EQ(failed.err.substr(0, first.size()), first) << failed.err;
  expect_stamped(failed.err.substr(first.size()), "no such file or directory");
}

TEST_P(UnwritableOutput, IsReportedAtPriorityErrInTheJournal) {
  if (std::string{GetParam()} == "--list" && serial::list_ports("/").empty()) {
    GTEST_SKIP() << "no serial device on this machine: --list writes nothing "
                    "to standard output";
  }
  const Outcome outcome = run({.args = {GetParam()},
                               .stdout_path = "/dev/full",
                               .journal_stream = "ERR"});
  EXPECT_EQ(exit_code(outcome.status), 1);
  EXPECT_EQ(outcome.err, "<3>mirolet: error writing to standard output: no "
                         "space left on device\n");
}

// --wait: a line that another program holds, that is not there yet or not
// yet accessible is waited for; anything else fails at once.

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

std::int64_t took_millis(const std::optional<std::string> &line) {
  std::smatch match;
  static const std::regex took{
      R"(mirolet :: took (\d+) ms to establish connection to fan controller\.)"};
  if (!line || !std::regex_match(*line, match, took)) {
    ADD_FAILURE() << "not line 2: " << line.value_or("(none)");
    return -1;
  }
  return std::stoll(match[1]);
}

TEST(Wait, SendsOnceTheHolderLetsGoAndCountsTheWaitInTheOpenTime) {
  Pty pty;
  Fd holder{::open(pty.path.c_str(), O_RDWR | O_NOCTTY)};
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  const OpenWatch watch{pty.path};
  Child child{{.args = {"--wait", "60", pty.path, "W"}}};
  EXPECT_EQ(child.next_line(), line1(pty.path, "W"));
  ASSERT_TRUE(watch.seen(30s)) << "the run never tried the line";
  (void)watch.opens();
  // Held for 1.5 s after the run's first try, which came after its clock
  // started: the open time it reports cannot be less. Unread identical
  // events merge, so they are read as they come.
  int tries = 0;
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(100ms);
    tries += watch.opens();
  }
  // Tries every 50 ms: a handful in 1.5 s however loaded the machine is.
  EXPECT_GE(tries, 3) << "too few tries while the line was held";
  EXPECT_EQ(child.next_line(10ms), std::nullopt) << "went past a held line";
  EXPECT_EQ(pty.received(), "");
  ASSERT_EQ(holder.close(), 0);

  EXPECT_GE(took_millis(child.next_line(30s)), 1500);
  EXPECT_EQ(child.next_line(), line3);
  const Outcome outcome = child.finish();
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(outcome.out, std::string{line4} + "\n" + line5 + "\n");
  EXPECT_EQ(pty.received(1s), "W");
}

// A live lock file is one more reason to wait, and the device is not even
// opened meanwhile. Its holder killed outright leaves the file behind,
// stale: that blocks nobody, and is replaced by the run's own.
TEST(Wait, SendsOnceTheLockFileHolderHasGoneWithoutOpeningTheLineBefore) {
  Pty pty;
  if (const auto why = PrivateLockDir::unavailable()) {
    GTEST_SKIP() << *why;
  }
  const PrivateLockDir locks;
  const std::string file = locks.file(pty_lock_name(pty));
  const pid_t holder = ::fork();
  if (holder == 0) {
    for (;;) {
      ::pause();
    }
  }
  std::ofstream{file} << hdb(holder);
  const OpenWatch watch{pty.path};
  Child child{
      {.args = {"--wait", "60", pty.path, "U"}, .mounts = locks.mounts()}};
  EXPECT_EQ(child.next_line(), line1(pty.path, "U"));
  EXPECT_EQ(child.next_line(1500ms), std::nullopt) << "went past a lock";
  EXPECT_EQ(watch.opens(), 0) << "opened a line with a live lock file";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  ASSERT_TRUE(child.next_line(30s).has_value());
  const Outcome outcome = child.finish();
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(pty.received(1s), "U");
  EXPECT_EQ(locks.names(), std::vector<std::string>{})
      << "the stale file outlived the run";
}

struct GiveUpCase {
  const char *name;
  std::vector<std::string> wait;
  // The run must not end before this much time has passed.
  std::chrono::milliseconds at_least;
};
void PrintTo(const GiveUpCase &c, std::ostream *os) { *os << c.name; }

class WaitGivingUp : public testing::TestWithParam<GiveUpCase> {};

TEST_P(WaitGivingUp, ReportsTheLastFailureOnceTheTimeIsUp) {
  Pty pty;
  Fd holder{::open(pty.path.c_str(), O_RDWR | O_NOCTTY)};
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  const termios before = pty.attributes();
  std::vector<std::string> args = GetParam().wait;
  args.insert(args.end(), {pty.path, "x"});
  Child child{{.args = args}};
  const Outcome outcome = child.finish();

  EXPECT_GE(Clock::now() - child.started(), GetParam().at_least);
  EXPECT_EQ(exit_code(outcome.status), 1);
  EXPECT_EQ(outcome.out, line1(pty.path, "x") + "\n");
  expect_stamped(outcome.err, "Serial port busy");
  EXPECT_TRUE(same_attributes(pty.attributes(), before));
  EXPECT_EQ(pty.received(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Busy, WaitGivingUp,
    testing::Values(GiveUpCase{"two_seconds", {"-w", "2"}, 2s},
                    GiveUpCase{"zero_tries_once", {"--wait", "0"}, 0ms},
                    GiveUpCase{"no_wait_tries_once", {}, 0ms}),
    [](const auto &info) { return std::string{info.param.name}; });

TEST(Wait, DoesNotWaitOnAFailureThatWillNotClear) {
  // A day's wait on something that is no terminal: only a run that fails
  // at once ends before the test's timeout.
  const Outcome outcome = run({.args = {"--wait", "86400", "/dev/null", "x"}});
  EXPECT_EQ(exit_code(outcome.status), 1);
  expect_stamped(outcome.err,
                 "Invalid serial port: error getting term settings: " +
                     not_a_tty);
}

// The node appears late (an adapter being plugged in, udev making the
// link) or becomes accessible late (udev setting the group).
// Waits, up to a bound, until the open log shows an attempt on path that
// failed with err: a retry after it is then a retry for sure.
void expect_failed_attempt(const std::string &log, const std::string &path,
                           int err) {
  const auto deadline = Clock::now() + 30s;
  const std::string wanted = path + " " + std::to_string(err);
  while (Clock::now() < deadline) {
    std::ifstream in{log};
    for (std::string line; std::getline(in, line);) {
      if (line == wanted) {
        return;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no failed attempt on " << path << " in 30 s";
}

TEST(Wait, OpensALineThatAppearsOrOpensUpDuringTheWait) {
  const std::filesystem::path dir = scratch_dir("late");
  ASSERT_FALSE(dir.empty());
  ::chmod(dir.c_str(), 0755);
  const std::string late = dir / "fancontroller";
  const std::string log = dir / "opens";
  auto env = preloading(RACE_PRELOAD);
  env.push_back("MIROLET_OPEN_LOG=" + log);

  Pty appearing;
  Child missing{{.args = {"-w", "60", late, "A"}, .extra_env = env}};
  EXPECT_EQ(missing.next_line(), line1(late, "A"));
  expect_failed_attempt(log, late, ENOENT);
  ASSERT_EQ(::symlink(appearing.path.c_str(), late.c_str()), 0);
  const Outcome appeared = missing.finish();
  EXPECT_EQ(exit_code(appeared.status), 0) << appeared.err;
  EXPECT_EQ(appearing.received(1s), "A");

  // Root passes any mode: the run is then an ordinary user's, who must be
  // able to write the log.
  ::chmod(dir.c_str(), 0777);
  ::chmod(log.c_str(), 0666);
  Pty closed;
  ASSERT_EQ(::fchmod(closed.slave.get(), 0), 0);
  Options options{.args = {"-w", "60", closed.path, "P"}, .extra_env = env};
  if (root()) {
    options.user = nobody;
  }
  Child denied{options};
  EXPECT_EQ(denied.next_line(), line1(closed.path, "P"));
  expect_failed_attempt(log, closed.path, EACCES);
  ASSERT_EQ(::fchmod(closed.slave.get(), 0666), 0);
  const Outcome opened = denied.finish();
  EXPECT_EQ(exit_code(opened.status), 0) << opened.err;
  EXPECT_EQ(closed.received(1s), "P");
  std::filesystem::remove_all(dir);
}

TEST(Wait, EndsAtOnceByATerminationSignal) {
  for (const int signo : {SIGTERM, SIGINT, SIGHUP, SIGALRM}) {
    SCOPED_TRACE(::strsignal(signo));
    Pty pty;
    Fd holder{::open(pty.path.c_str(), O_RDWR | O_NOCTTY)};
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    const OpenWatch watch{pty.path};
    Child child{{.args = {"--wait", "86400", pty.path, "s"}}};
    EXPECT_EQ(child.next_line(), line1(pty.path, "s"));
    ASSERT_TRUE(watch.seen(30s));
    ASSERT_EQ(::kill(child.pid(), signo), 0);
    const Outcome outcome = child.finish();
    ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.status << outcome.err;
    EXPECT_EQ(WTERMSIG(outcome.status), signo);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    (void)holder.close();
    EXPECT_EQ(pty.received(), "");
    EXPECT_FALSE(locked(pty.path));
  }
}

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

// The signals the kernel has for the process and has not yet delivered
// (ShdPnd in /proc/PID/status), as a mask of bit signo - 1.
std::uint64_t pending_signals(pid_t pid) {
  std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:")) {
      return std::stoull(line.substr(7), nullptr, 16);
    }
  }
  ADD_FAILURE() << "no ShdPnd for " << pid;
  return 0;
}

struct TwoSignalsCase {
  const char *name;
  // In --wait's retries on a held line; else in the one-second wait.
  bool waiting_for_the_line;
};
void PrintTo(const TwoSignalsCase &c, std::ostream *os) { *os << c.name; }

class TwoSignals : public testing::TestWithParam<TwoSignalsCase> {};

// SIGINT and SIGTERM arriving together (a user's Ctrl-C as systemd stops
// the unit): both are caught while the line is held, and the run ends by
// the first, SIGINT, which the kernel delivers first of two pending (the
// lower number), so the caller sees 130, not 143. The run is stopped while
// both are sent, so that both are pending when it goes on.
TEST_P(TwoSignals, TheFirstEndsTheRun) {
  Pty pty;
  Fd holder;
  Options options;
  if (GetParam().waiting_for_the_line) {
    holder = Fd{::open(pty.path.c_str(), O_RDWR | O_NOCTTY)};
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    options.args = {"--wait", "86400", pty.path, "2"};
  } else {
    options.args = {pty.path, "2"};
    options.extra_env = preloading(HELD_WAIT_PRELOAD);
  }
  const OpenWatch watch{pty.path};
  Child child{options};
  if (GetParam().waiting_for_the_line) {
    EXPECT_EQ(child.next_line(), line1(pty.path, "2"));
    ASSERT_TRUE(watch.seen(30s)) << "the run never tried the line";
  } else {
    ASSERT_NO_FATAL_FAILURE(expect_waiting(child, pty.path, "2"));
  }

  ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
  const auto deadline = Clock::now() + 30s;
  int status = 0;
  while (::waitpid(child.pid(), &status, WNOHANG | WUNTRACED) == 0 &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(WIFSTOPPED(status)) << "not stopped: " << status;
  ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  const std::uint64_t both =
      (std::uint64_t{1} << (SIGINT - 1)) | (std::uint64_t{1} << (SIGTERM - 1));
  EXPECT_EQ(pending_signals(child.pid()) & both, both);
  ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);

  const Outcome outcome = child.finish();
  ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.status << outcome.err;
  EXPECT_EQ(WTERMSIG(outcome.status), SIGINT)
      << "ended by " << ::strsignal(WTERMSIG(outcome.status));
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(tool_stderr(outcome.err), "");
  (void)holder.close();
  EXPECT_EQ(pty.received(), "") << "sent despite the signals";
  EXPECT_FALSE(locked(pty.path)) << "the lock outlived the run";
}

INSTANTIATE_TEST_SUITE_P(
    Phases, TwoSignals,
    testing::Values(TwoSignalsCase{"in_the_wait", false},
                    TwoSignalsCase{"waiting_for_the_line", true}),
    [](const auto &info) { return std::string{info.param.name}; });

// --check --json on a pseudo-terminal, read back: every field has the value
// that the pty and its user give, and each finding is the text line's.
TEST(CheckJson, ReadsBackEveryFieldForAPseudoTerminal) {
  Pty pty;
  const std::string name = pty.path.substr(5);
  // What only root sees: other users' processes that have it open.
  std::vector<std::string> unseen;
  if (!root()) {
    unseen.emplace_back("other users' processes that have it open without a "
                        "lock (only root sees them)");
  }
  unseen.emplace_back(
      "exclusive mode (TIOCEXCL) set by a holder (only an open tells)");
  std::string cannot_see = "; what this check cannot see:";
  for (const std::string &each : unseen) {
    cannot_see += (&each == &unseen.front() ? " " : "; ") + each;
  }

  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held by the test" : "free");
    if (!held) {
      (void)pty.slave.close();
    }
    const Outcome json = run({.args = {"--check", pty.path, "--json"}});
    const Outcome text = run({.args = {"--check", pty.path}});
    EXPECT_EQ(exit_code(json.status), held ? 1 : 0) << json.out;
    EXPECT_EQ(exit_code(text.status), held ? 1 : 0) << text.out;
    // The text's lines: "LEVEL: TOPIC: TEXT[; fix: FIX]", then the verdict.
    std::vector<std::string> text_lines;
    std::istringstream lines{text.out};
    for (std::string line; std::getline(lines, line);) {
      text_lines.push_back(line);
    }
    ASSERT_GE(text_lines.size(), 2U) << text.out;

    const std::string verdict =
        (held ? "1 problem stands between you and "
              : "nothing this check can see stands between you and ") +
        pty.path + cannot_see;
    EXPECT_EQ(text_lines.back(), "verdict: " + verdict) << text.out;
    std::vector<std::string> expected{
        ".device=\"" + pty.path + "\"",
        ".node=\"" + pty.path + "\"",
        ".name=\"" + name + "\"",
        ".driver=\"pty\"",
        ".sent=\"kernel\"",
        ".problems=" + std::string{held ? "1" : "0"},
        ".status=" + std::string{held ? "1" : "0"},
        ".verdict=\"" + verdict + "\"",
    };
    for (std::size_t i = 0; i < unseen.size(); ++i) {
      expected.push_back(".unseen[" + std::to_string(i) + "]=\"" + unseen[i] +
                         "\"");
    }
    // Each finding as its text line says, quotes and all: none of these
    // texts has a backslash or a non-ASCII character to escape.
    const std::regex finding{
        R"((ok|note|problem): (\w+): (.*?)(; fix: (.*))?)"};
    for (std::size_t i = 0; i + 1 < text_lines.size(); ++i) {
      std::smatch part;
      ASSERT_TRUE(std::regex_match(text_lines[i], part, finding))
          << text_lines[i];
      const auto quoted = [](std::string s) {
        for (std::size_t at = 0; (at = s.find('"', at)) != std::string::npos;
             at += 2) {
          s.insert(at, "\\");
        }
        return "\"" + s + "\"";
      };
      const std::string at = ".findings[" + std::to_string(i) + "].";
      expected.push_back(at + "level=\"" + part[1].str() + "\"");
      expected.push_back(at + "topic=\"" + part[2].str() + "\"");
      expected.push_back(at + "text=" + quoted(part[3].str()));
      expected.push_back(
          at + "fix=" + (part[4].matched ? quoted(part[5].str()) : "null"));
    }
    // The pty's own findings, whoever runs the check.
    const std::vector<std::string> topics =
        held ? std::vector<std::string>{"node", "sent", "access", "holder"}
             : std::vector<std::string>{"node", "sent", "access"};
    for (std::size_t i = 0; i < topics.size(); ++i) {
      EXPECT_NE(std::find(expected.begin(), expected.end(),
                          ".findings[" + std::to_string(i) + "].topic=\"" +
                              topics[i] + "\""),
                expected.end())
          << text.out;
    }
    EXPECT_EQ(text_lines[0], "ok: node: " + pty.path + " is pseudo-terminal " +
                                 name +
                                 ": the program on its other end reads the "
                                 "byte");
    EXPECT_EQ(text_lines[1],
              "note: sent: \"sent\" on pty means \"handed to the kernel\"");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(json_leaves(json.out), expected) << json.out;
  }
}

// --check: the node is examined, never opened or changed; the exit status
// says whether anything stands in the way, and the JSON says the same.
TEST(Check, NeverOpensTheLineAndSaysWhoHoldsIt) {
  Pty pty;
  const termios before = pty.attributes();
  struct stat node_before {};
  ASSERT_EQ(::stat(pty.path.c_str(), &node_before), 0);
  const OpenWatch watch{pty.path};

  // The test itself has the slave open.
  const Outcome held = run({.args = {"--check", pty.path}});
  EXPECT_EQ(exit_code(held.status), 1) << held.out << held.err;
  EXPECT_NE(held.out.find("problem: holder: "), std::string::npos) << held.out;
  EXPECT_NE(held.out.find("(" + std::to_string(::getpid()) + ") has it open"),
            std::string::npos)
      << held.out;
  EXPECT_NE(
      held.out.find("\nverdict: 1 problem stands between you and " + pty.path),
      std::string::npos)
      << held.out;
  EXPECT_EQ(held.err, "");

  (void)pty.slave.close();
  const Outcome clear = run({.args = {"-c", pty.path}});
  EXPECT_EQ(exit_code(clear.status), 0) << clear.out << clear.err;
  EXPECT_NE(clear.out.find("ok: node: " + pty.path + " is pseudo-terminal "),
            std::string::npos)
      << clear.out;
  EXPECT_NE(clear.out.find("verdict: nothing this check can see stands "
                           "between you and " +
                           pty.path + "; what this check cannot see: "),
            std::string::npos)
      << clear.out;

  EXPECT_EQ(watch.opens(), 0) << "--check opened the line";
  struct stat node_after {};
  ASSERT_EQ(::stat(pty.path.c_str(), &node_after), 0);
  EXPECT_EQ(node_after.st_mode, node_before.st_mode);
  EXPECT_EQ(node_after.st_uid, node_before.st_uid);
  EXPECT_EQ(node_after.st_gid, node_before.st_gid);
  pty.slave = Fd{::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)};
  EXPECT_TRUE(same_attributes(pty.attributes(), before));
  EXPECT_EQ(pty.received(), "");
}

TEST(Check, JsonCarriesTheExitStatusAndParses) {
  Pty pty;
  for (const bool held : {true, false}) {
    if (!held) {
      (void)pty.slave.close();
    }
    const Outcome outcome = run({.args = {"--check", pty.path, "--json"}});
    EXPECT_EQ(exit_code(outcome.status), held ? 1 : 0) << outcome.out;
    std::array<char, 32> name{"/tmp/mirolet-check-XXXXXX"};
    const int fd = ::mkstemp(name.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, outcome.out.data(), outcome.out.size()),
              static_cast<ssize_t>(outcome.out.size()));
    ::close(fd);
    const std::string file = name.data();
    const std::string python = ::access("/usr/bin/python3", X_OK) == 0
                                   ? "/usr/bin/python3"
                                   : "python3";
    for (const std::string &command :
         {python +
              " -c 'import json, sys; r = json.load(open(sys.argv[1])); "
              "print(r[\"status\"], r[\"device\"], "
              "r[\"findings\"][0][\"topic\"])' " +
              file,
          "jq -j '.status, \" \", .device, \" \", .findings[0].topic, "
          "\"\\n\"' " +
              file}) {
      std::FILE *pipe = ::popen(command.c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      std::array<char, 512> buffer{};
      std::string got;
      for (std::size_t n = 0;
           (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
        got.append(buffer.data(), n);
      }
      EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << outcome.out;
      EXPECT_EQ(got, std::string{held ? "1 " : "0 "} + pty.path + " node\n")
          << command;
    }
    ::unlink(file.c_str());
  }
}

TEST(Check, BadUsageIsExitStatusTwo) {
  for (const auto &[args, problem] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--check"}, "--check takes a DEVICE"},
           {{"--check="}, "DEVICE is empty"},
           {{"--json", "/dev/null", "x"}, "--json goes with --list or --check"},
       }) {
    const Outcome outcome = run({.args = args});
    EXPECT_EQ(exit_code(outcome.status), 2) << args.front();
    EXPECT_EQ(first_lines(outcome.err, 2),
              std::string{usage_line} + "\nmirolet: " + problem);
    EXPECT_EQ(outcome.out, "");
  }
}

// A stranger's file under the line's name in the lock directory: no
// claim, whatever its form, so the run sends, also when told to wait; a
// FIFO there never hangs it. Root's run takes a regular file's name over
// (and gives it up at the end); what is no file keeps its name.
struct PlantedCase {
  const char *name;
  void (*plant)(const std::string &file, pid_t live);
  bool regular = true;
};
void PrintTo(const PlantedCase &c, std::ostream *os) { *os << c.name; }

void write_file(const std::string &file, const std::string &text) {
  std::ofstream{file, std::ios::binary} << text;
}

class StrangersFile : public testing::TestWithParam<PlantedCase> {};

TEST_P(StrangersFile, IsNoClaimAndNeverHangsTheRun) {
  if (!root()) {
    GTEST_SKIP() << needs_root << " (plants a file as nobody)";
  }
  Pty pty;
  if (const auto why = PrivateLockDir::unavailable()) {
    GTEST_SKIP() << *why;
  }
  const PrivateLockDir locks;
  const std::string file = locks.file(pty_lock_name(pty));
  // The stranger's own live process, which it may name.
  const pid_t live = ::fork();
  if (live == 0) {
    // Without the test's descriptors: holding the pty would make it a
    // holder of the line, whose claims count.
    ::close_range(3, ~0U, 0);
    (void)!::setuid(nobody);
    for (;;) {
      ::pause();
    }
  }
  // The line is its group's, as dialout's on Debian: nobody is not in it.
  constexpr uid_t member = 4321;
  ASSERT_EQ(::fchown(pty.slave.get(), 0, member), 0);
  ASSERT_EQ(::fchmod(pty.slave.get(), 0660), 0);
  GetParam().plant(file, live);
  ASSERT_EQ(::lchown(file.c_str(), nobody, nogroup), 0);
  for (const bool as_root : {true, false}) {
    SCOPED_TRACE(as_root ? "root's run" : "an ordinary user's run");
    Options options{.args = {"--wait", "30", pty.path, "S"},
                    .mounts = locks.mounts()};
    if (!as_root) {
      options.user = member; // a member of the line's group
    }
    const Outcome outcome = run(options);
    EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
    EXPECT_EQ(pty.received(1s), "S");
    struct stat status {};
    const bool there = ::lstat(file.c_str(), &status) == 0;
    if (!GetParam().regular) {
      EXPECT_TRUE(there) << "not the run's to remove";
    } else if (as_root) {
      EXPECT_FALSE(there) << "root took the name over and gave it up";
      GetParam().plant(file, live);
      ASSERT_EQ(::lchown(file.c_str(), nobody, nogroup), 0);
    } else {
      EXPECT_TRUE(there && status.st_uid == nobody)
          << "an ordinary user removed another user's file";
    }
  }
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Claims, StrangersFile,
    testing::Values(PlantedCase{"pid_1", [](const std::string &f,
                                            pid_t) { write_file(f, hdb(1)); }},
                    PlantedCase{"its_own_live_process",
                                [](const std::string &f, pid_t live) {
                                  write_file(f, hdb(live));
                                }},
                    PlantedCase{"binary_pid_1",
                                [](const std::string &f, pid_t) {
                                  write_file(f, std::string{"\x01\0\0\0", 4});
                                }},
                    PlantedCase{"mode_000",
                                [](const std::string &f, pid_t) {
                                  write_file(f, hdb(1));
                                  ::chmod(f.c_str(), 0);
                                }},
                    PlantedCase{"sparse_4_gib",
                                [](const std::string &f, pid_t) {
                                  write_file(f, hdb(1));
                                  (void)!::truncate(f.c_str(), 4LL << 30);
                                }},
                    PlantedCase{"fifo",
                                [](const std::string &f, pid_t) {
                                  ::mkfifo(f.c_str(), 0666);
                                },
                                false},
                    PlantedCase{"directory",
                                [](const std::string &f, pid_t) {
                                  ::mkdir(f.c_str(), 0777);
                                },
                                false},
                    PlantedCase{"dangling_symlink",
                                [](const std::string &f, pid_t) {
                                  (void)!::symlink("/nonexistent", f.c_str());
                                },
                                false}),
    [](const auto &info) { return std::string{info.param.name}; });

// A fake udev database and /sys/dev/char in a private mount namespace: the
// pty is known to them as the UART ttyAMA7 with the udev names serial0 and
// fancontroller, which a pty never has for real. Lock directory, database
// and sysfs links are the test's own, bound over /run and /sys/dev/char.
class UdevNames : public testing::Test {
protected:
  void SetUp() override {
    if (!root()) {
      GTEST_SKIP() << "needs root: mounts a fake /run and /sys/dev/char";
    }
    dir_ = scratch_dir("udev");
    ASSERT_FALSE(dir_.empty());
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "run/lock");
    fs::create_directories(dir_ / "run/udev/data");
    fs::create_directories(dir_ / "char");
    ::chmod((dir_ / "run/lock").c_str(), 01777);
    struct stat node {};
    ASSERT_EQ(::stat(pty_.path.c_str(), &node), 0);
    const std::string number = std::to_string(major(node.st_rdev)) + ":" +
                               std::to_string(minor(node.st_rdev));
    fs::create_symlink("../../devices/platform/soc/fe201a00.serial/tty/ttyAMA7",
                       dir_ / "char" / number);
    write_file((dir_ / "run/udev/data" / ("c" + number)).string(),
               "S:serial0\nS:fancontroller\nE:ID_PATH=platform-fe201a00\n");
  }
  void TearDown() override {
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }
  Options options(std::vector<std::string> args) const {
    return {.args = std::move(args),
            .mounts = {{(dir_ / "run").string(), "/run"},
                       {(dir_ / "char").string(), "/sys/dev/char"}}};
  }
  std::string lock(const std::string &name) const {
    return (dir_ / "run/lock" / name).string();
  }

  std::filesystem::path dir_;
  Pty pty_;
};

// minicom on serial0 or the kernel name makes only that name's file; a run
// given the pty's own path must find it, and must not hang on a FIFO under
// any of the names.
TEST_F(UdevNames, AClaimUnderAnyNameOfTheDeviceMakesItBusy) {
  const LiveProcess minicom;
  for (const char *name :
       {"LCK..serial0", "LCK..fancontroller", "LCK..ttyAMA7"}) {
    SCOPED_TRACE(name);
    write_file(lock(name), hdb(minicom.pid()));
    const termios before = pty_.attributes();
    const Outcome outcome = run(options({"--wait", "0", pty_.path, "u"}));
    EXPECT_EQ(exit_code(outcome.status), 1) << outcome.err;
    expect_stamped(outcome.err, "Serial port busy");
    EXPECT_TRUE(same_attributes(pty_.attributes(), before))
        << "switched the line under minicom";
    std::filesystem::remove(lock(name));

    ::mkfifo(lock(name).c_str(), 0666);
    ::chown(lock(name).c_str(), nobody, nogroup);
    const Outcome through = run(options({pty_.path, "f"}));
    EXPECT_EQ(exit_code(through.status), 0) << through.err;
    EXPECT_EQ(pty_.received(1s), "f");
    std::filesystem::remove(lock(name));
  }
}

// While it runs, the run's own files stand under every name, so that
// minicom given any of them finds the line locked.
TEST_F(UdevNames, TheRunHoldsAFileUnderEveryName) {
  Child child{options({pty_.path, "h"})};
  ASSERT_NO_FATAL_FAILURE(expect_waiting(child, pty_.path, "h"));
  const std::string pts = "LCK..pts_" + pty_.path.substr(9);
  for (const std::string &name :
       {pts, std::string{"LCK..ttyAMA7"}, std::string{"LCK..serial0"},
        std::string{"LCK..fancontroller"}}) {
    EXPECT_EQ(file_text(lock(name)), hdb(child.pid())) << name;
  }
  const Outcome outcome = child.finish();
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "run/lock"));
}

// A live claim that turns up between the run's look and its link(2): the
// line is busy, the device never opened, and what the run made is gone.
TEST(Claims, ALockFileMadeJustBeforeTheLinkMakesTheLineBusy) {
  Pty pty;
  if (const auto why = PrivateLockDir::unavailable()) {
    GTEST_SKIP() << *why;
  }
  const PrivateLockDir locks;
  const std::string file = locks.file(pty_lock_name(pty));
  auto env = preloading(RACE_PRELOAD);
  env.push_back("MIROLET_LINK_RACE=LCK..pts_" + pty.path.substr(9));
  const termios before = pty.attributes();
  const Outcome outcome = run(
      {.args = {pty.path, "r"}, .extra_env = env, .mounts = locks.mounts()});
  EXPECT_EQ(exit_code(outcome.status), 1) << outcome.err;
  expect_stamped(outcome.err, "Serial port busy");
  EXPECT_TRUE(same_attributes(pty.attributes(), before));
  EXPECT_EQ(file_text(file), hdb(::getpid())) << "the claim was touched";
  EXPECT_EQ(locks.names(), std::vector<std::string>{pty_lock_name(pty)});
  EXPECT_EQ(pty.received(), "");
}

// The PID of a process that has ended and been reaped.
pid_t gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(0);
  }
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Two runs find the same stale file and each renames its own over it; the
// other's rename lands between this run's and its read-back. The file then
// names the other, whose claim keeps this run off: without the read-back
// both would hold the line.
TEST(Claims, AnotherLockersRenameJustAfterTheRunsMakesTheLineBusy) {
  if (const auto why = PrivateLockDir::unavailable()) {
    GTEST_SKIP() << *why;
  }
  Pty pty;
  PrivateLockDir locks;
  const std::string name = pty_lock_name(pty);
  write_file(locks.file(name), hdb(gone_pid()));
  auto env = preloading(RACE_PRELOAD);
  env.push_back("MIROLET_RENAME_RACE=" + name);
  const termios before = pty.attributes();
  const Outcome outcome = run(
      {.args = {pty.path, "r"}, .extra_env = env, .mounts = locks.mounts()});
  EXPECT_EQ(exit_code(outcome.status), 1) << outcome.err;
  expect_stamped(outcome.err, "Serial port busy");
  EXPECT_TRUE(same_attributes(pty.attributes(), before)) << "opened the line";
  EXPECT_EQ(pty.received(), "") << "sent while another held the line";
  EXPECT_EQ(locks.names(), std::vector<std::string>{name});
  EXPECT_EQ(file_text(locks.file(name)), hdb(::getpid()))
      << "the other locker's claim was touched";
}

// A stranger owns the file under the line's name, which the lock directory
// lets anyone make, and swaps it for a symbolic link to a pid file of
// root's, naming a live root daemon, just between the run's look at the
// name and its open: the open must not follow the link, or any stranger
// could keep every run off the line. The run takes the name over and
// sends; the pid file is left as it was.
TEST(Claims, AStrangersFileSwappedForALinkToRootsPidFileIsNoClaim) {
  if (!root()) {
    GTEST_SKIP() << needs_root << " (a stranger's file, root's pid file)";
  }
  if (const auto why = PrivateLockDir::unavailable()) {
    GTEST_SKIP() << *why;
  }
  Pty pty;
  // The line is its group's, as dialout's on Debian: nobody is not in it.
  ASSERT_EQ(::fchown(pty.slave.get(), 0, 4321), 0);
  ASSERT_EQ(::fchmod(pty.slave.get(), 0660), 0);
  PrivateLockDir locks;
  const std::string name = pty_lock_name(pty);
  write_file(locks.file(name), hdb(1));
  ASSERT_EQ(::chown(locks.file(name).c_str(), nobody, nogroup), 0);
  const LiveProcess daemon{0, 0}; // root's, as sshd is
  ASSERT_TRUE(daemon.ready());
  const std::filesystem::path run_dir = scratch_dir("pid");
  ASSERT_FALSE(run_dir.empty());
  ::chmod(run_dir.c_str(), 0755);
  const std::string pid_file = run_dir / "daemon.pid";
  write_file(pid_file, hdb(daemon.pid()));

  auto env = preloading(RACE_PRELOAD);
  env.push_back("MIROLET_SWAP_AT_OPEN=" + name);
  env.push_back("MIROLET_SWAP_TARGET=" + pid_file);
  const std::string log = run_dir / "opens";
  env.push_back("MIROLET_OPEN_LOG=" + log);
  const Outcome outcome = run(
      {.args = {pty.path, "s"}, .extra_env = env, .mounts = locks.mounts()});
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(pty.received(1s), "s");
  EXPECT_EQ(locks.names(), std::vector<std::string>{})
      << "root took the name over and gave it up";
  EXPECT_EQ(file_text(pid_file), hdb(daemon.pid())) << "written through";
  // The first open of the name met the link, and did not follow it.
  const std::string opens = file_text(log);
  const std::string first = "/run/lock/" + name + " ";
  const std::size_t at = opens.find(first);
  ASSERT_NE(at, std::string::npos) << opens;
  EXPECT_EQ(
      opens.substr(at + first.size(), opens.find('\n', at) - at - first.size()),
      std::to_string(ELOOP))
      << opens;
  std::filesystem::remove_all(run_dir);
}

// Whose process a lock file names, in a lock directory of the test's own
// bound over /run/lock in the run's mount namespace; the machine's own is
// never touched. The line is root:4346 0660, a group no /etc/group line
// has, as a directory service's group is known only to it; the ordinary
// run is of user 4346, group 4346 and no other.
class NamedProcess : public testing::Test {
protected:
  static constexpr gid_t line_group = 4346;
  static constexpr uid_t member = 4346; // the run's: its GID is the same
  static constexpr uid_t carol = 4347;  // the line's group from LDAP alone

  void SetUp() override {
    if (!root()) {
      GTEST_SKIP() << needs_root << " and mounts over /run/lock";
    }
    if (!std::filesystem::is_directory("/run/lock")) {
      GTEST_SKIP() << "no /run/lock to mount over";
    }
    for (const gid_t gid : {line_group, gid_t{carol}}) {
      ASSERT_EQ(::getgrgid(gid), nullptr)
          << "group " << gid << " is in /etc/group: the test needs one "
          << "that is not";
    }
    dir_ = scratch_dir("named");
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
    ASSERT_EQ(::fchown(pty_.slave.get(), 0, line_group), 0);
    ASSERT_EQ(::fchmod(pty_.slave.get(), 0660), 0);
    // Spelled out: /dev/pts/7 is LCK..pts_7 to every UUCP locker.
    file_ = (dir_ / ("LCK..pts_" + pty_.path.substr(9))).string();
  }
  void TearDown() override {
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  Options options(std::vector<std::string> args, bool as_root,
                  std::vector<std::string> env = {}) const {
    Options o{.args = std::move(args),
              .extra_env = std::move(env),
              .mounts = {{dir_.string(), "/run/lock"}}};
    if (!as_root) {
      o.user = member;
    }
    return o;
  }

  // The lock file as minicom of uid:gid writes it, naming pid.
  void plant(uid_t uid, gid_t gid, pid_t pid) const {
    write_file(file_, hdb(pid));
    ASSERT_EQ(::chown(file_.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
  }

  // The run found the line busy and never touched it; the file is as it was.
  void expect_busy(const Outcome &outcome, const termios &before,
                   const std::string &contents) const {
    EXPECT_EQ(exit_code(outcome.status), 1) << outcome.err;
    expect_stamped(outcome.err, "Serial port busy");
    EXPECT_TRUE(same_attributes(pty_.attributes(), before))
        << "switched the line under its holder";
    EXPECT_EQ(pty_.received(200ms), "") << "sent into a live session";
    EXPECT_EQ(file_text(file_), contents) << "a live claim changed";
  }

  std::filesystem::path dir_;
  Pty pty_;
  std::string file_;
};

// carol's minicom: her file is carol:carol 0644, /etc/group does not list
// her, and another user's run cannot see her descriptors. Her process's
// groups include the line's: the line is busy for every run, also one
// told to wait, which gives up on it.
TEST_F(NamedProcess, AnUnlistedMembersLiveClaimMakesTheLineBusy) {
  const LiveProcess minicom{carol, carol, {carol, line_group}};
  ASSERT_TRUE(minicom.ready());
  plant(carol, carol, minicom.pid());
  for (const bool as_root : {true, false}) {
    SCOPED_TRACE(as_root ? "root's run" : "a member's run");
    for (const char *wait : {"0", "1"}) {
      SCOPED_TRACE(std::string{"--wait "} + wait);
      const termios before = pty_.attributes();
      expect_busy(run(options({"--wait", wait, pty_.path, "c"}, as_root)),
                  before, hdb(minicom.pid()));
    }
  }
}

// A run ended by SIGKILL leaves its files, root:4346 naming its PID; a
// stranger's process then gets that PID. It cannot have written them: the
// line is free for root's run and a member's alike.
TEST_F(NamedProcess, AKilledRunsFileNamingAnotherUsersProcessIsNoClaim) {
  Child killed{options({pty_.path, "k"}, true)};
  ASSERT_NO_FATAL_FAILURE(expect_waiting(killed, pty_.path, "k"));
  const pid_t dead = killed.pid();
  ::kill(dead, SIGKILL);
  (void)killed.finish();
  ASSERT_EQ(file_text(file_), hdb(dead)) << "the killed run left no file";
  struct stat left {};
  ASSERT_EQ(::stat(file_.c_str(), &left), 0);
  EXPECT_EQ(left.st_uid, uid_t{0});
  EXPECT_EQ(left.st_gid, line_group);
  (void)pty_.received(1s); // what the killed run may have sent
  // Its exclusive mode outlives it while the test holds the pty open.
  ASSERT_EQ(::ioctl(pty_.slave.get(), TIOCNXCL), 0);

  // Forked until it got the PID; then, as su waiting for a password, with
  // root's effective and saved UIDs.
  for (const auto &[as_root, effective] :
       {std::pair<bool, std::optional<uid_t>>{true, std::nullopt},
        {false, std::nullopt},
        {true, 0},
        {false, 0}}) {
    SCOPED_TRACE(as_root ? "root's run" : "a member's run");
    SCOPED_TRACE(effective ? "the stranger's su" : "the stranger's fork");
    const LiveProcess forked{nobody, nogroup, {nogroup}, effective};
    ASSERT_TRUE(forked.ready());
    // Rewritten in place: owner, group and mode stay the killed run's.
    {
      std::ofstream rewrite{file_, std::ios::binary | std::ios::trunc};
      rewrite << hdb(forked.pid());
    }
    ASSERT_EQ(::stat(file_.c_str(), &left), 0);
    ASSERT_EQ(left.st_uid, uid_t{0});
    // And the clock stepped back an hour since: the stranger's process now
    // seems to have started before the file was written.
    const timespec later{std::time(nullptr) + 3600, 0};
    const std::array<timespec, 2> times{later, later};
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times.data(), 0), 0);
    const Outcome outcome =
        run(options({"--wait", "5", pty_.path, "s"}, as_root));
    EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
    EXPECT_EQ(pty_.received(1s), "s");
    if (as_root) {
      EXPECT_FALSE(std::filesystem::exists(file_))
          << "root's run neither took the name over nor gave it up";
      write_file(file_, "");
      ASSERT_EQ(::chown(file_.c_str(), 0, line_group), 0);
      ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
    } else {
      EXPECT_EQ(file_text(file_), hdb(forked.pid()))
          << "a member's run changed root's file";
    }
  }
}

// A live claim stays one when the wall clock has been stepped since its
// file was written: its mtime an hour ahead of the clock (a step back) or
// an hour behind it (a step forward, as a Raspberry Pi's first NTP sync),
// to the run and to anything it compares with the mtime (a process's start
// time from btime moves with the clock); and with the run's own readings
// of the wall clock stepping back an hour each (clock_skew_preload).
TEST_F(NamedProcess, ALiveClaimHoldsThroughWallClockSteps) {
  const LiveProcess root_minicom{0, 0};
  const LiveProcess carols_minicom{carol, carol, {carol, line_group}};
  ASSERT_TRUE(root_minicom.ready());
  ASSERT_TRUE(carols_minicom.ready());
  struct Claim {
    const char *whose;
    uid_t uid;
    gid_t gid;
    pid_t pid;
  };
  for (const Claim &claim :
       {Claim{"root's", 0, line_group, root_minicom.pid()},
        Claim{"carol's", carol, carol, carols_minicom.pid()}}) {
    SCOPED_TRACE(claim.whose);
    for (const int hours : {+1, -1}) {
      SCOPED_TRACE(hours > 0 ? "mtime an hour ahead: the clock stepped back"
                             : "mtime an hour behind: the clock stepped on");
      plant(claim.uid, claim.gid, claim.pid);
      const timespec now{std::time(nullptr) + hours * 3600, 0};
      const std::array<timespec, 2> times{now, now};
      ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times.data(), 0), 0);
      for (const bool skewed : {false, true}) {
        SCOPED_TRACE(skewed ? "the run's clock stepping back" : "");
        for (const bool as_root : {true, false}) {
          SCOPED_TRACE(as_root ? "root's run" : "a member's run");
          const termios before = pty_.attributes();
          expect_busy(run(options({"--wait", "0", pty_.path, "t"}, as_root,
                                  skewed ? preloading(CLOCK_SKEW_PRELOAD)
                                         : std::vector<std::string>{})),
                      before, hdb(claim.pid));
        }
      }
    }
  }
}

// A node that answers ENXIO until its adapter is ready: --wait keeps
// trying, and the byte goes out once it opens.
TEST(Wait, RetriesANodeThatIsNotReadyYet) {
  Pty pty;
  auto env = preloading(RACE_PRELOAD);
  env.push_back("MIROLET_ENXIO_PATH=" + pty.path);
  env.push_back("MIROLET_ENXIO_OPENS=3");
  const Outcome outcome =
      run({.args = {"--wait", "30", pty.path, "n"}, .extra_env = env});
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(pty.received(1s), "n");

  env.push_back("MIROLET_ENXIO_OPENS=1");
  const Outcome once = run({.args = {pty.path, "n"}, .extra_env = env});
  EXPECT_EQ(exit_code(once.status), 1);
  expect_stamped(once.err, "no such device or address");
}

// A termination that lands right after open(2): the open stands, but
// nothing follows it; one that lands as line 4 is written: no byte.
struct StopCase {
  const char *name;
  bool at_open;
};
void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class StopAt : public testing::TestWithParam<StopCase> {};

TEST_P(StopAt, EndsTheRunWithNothingMoreDoneToTheLine) {
  Pty pty;
  auto env = preloading(RACE_PRELOAD);
  env.push_back(GetParam().at_open
                    ? "MIROLET_STOP_AT_OPEN=" + pty.path
                    : std::string{"MIROLET_STOP_AT_TEXT="} + "sending data");
  const auto file = run_lock_file(pty);
  const termios before = pty.attributes();
  const Outcome outcome = run({.args = {pty.path, "z"}, .extra_env = env});
  ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.status << outcome.err;
  EXPECT_EQ(WTERMSIG(outcome.status), SIGTERM);
  EXPECT_EQ(outcome.err, "");
  if (GetParam().at_open) {
    EXPECT_EQ(outcome.out, line1(pty.path, "z") + "\n");
    EXPECT_TRUE(same_attributes(pty.attributes(), before))
        << "configured a line it was told to leave";
  }
  EXPECT_FALSE(locked(pty.path));
  EXPECT_TRUE(others_can_open(pty.path));
  if (file) {
    EXPECT_FALSE(std::filesystem::exists(*file));
  }
  EXPECT_EQ(pty.received(1s), "") << "sent despite the signal";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopAt,
    testing::Values(StopCase{"right_after_open", true},
                    StopCase{"as_line_4_is_written", false}),
    [](const auto &info) { return std::string{info.param.name}; });

// Arguments echoed on line 1 and in usage errors cannot drive the reader's
// terminal or forge a progress line; ordinary text is shown as it is.
struct EchoCase {
  const char *name;
  std::vector<std::string> args;
  std::string out;
  std::string err; // after the usage line, or after the stamp
};
void PrintTo(const EchoCase &c, std::ostream *os) { *os << c.name; }

class Echo : public testing::TestWithParam<EchoCase> {};

TEST_P(Echo, ShowsControlsAsHex) {
  const Outcome outcome = run({.args = GetParam().args});
  EXPECT_EQ(outcome.out, GetParam().out);
  EXPECT_NE(outcome.err.find(GetParam().err), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find('\x1b'), std::string::npos) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, Echo,
    testing::Values(
        EchoCase{"title_and_clear",
                 {"/nonexistent/\x1b]0;pwned\a", "\x1b[2J"},
                 "mirolet :: connecting to /nonexistent/\\x1b]0;pwned\\x07 "
                 "with \\x1b[2J\n",
                 "no such file or directory\n"},
        EchoCase{"forged_line",
                 {"/nonexistent", "x\nmirolet :: sent all data in buffer and "
                                  "closed all streams."},
                 "mirolet :: connecting to /nonexistent with x\\x0amirolet :: "
                 "sent all data in buffer and closed all streams.\n",
                 "no such file or directory\n"},
        EchoCase{"c1_and_overlong",
                 {"/nonexistent/\xc2\x9b"
                  "31m\x9b\xc0\x9b",
                  "\xc4\x9f\xff\\"},
                 "mirolet :: connecting to /nonexistent/\\xc2\\x9b31m\\x9b\\xc0"
                 "\\x9b with \xc4\x9f\xff\\\n",
                 "no such file or directory\n"},
        // U+009F, the last C1 control; overlong forms led by C1, which
        // only ever starts one (C1 BF is DEL); and F4 90 80 80, beyond
        // U+10FFFF: no character, so only its continuation bytes, which a
        // terminal in 8-bit mode reads as C1, are escaped.
        EchoCase{"c1_last_overlong_c1_and_beyond_unicode",
                 {"/nonexistent/\xc2\x9f\xc1\xbf\xc1\x9b", "\xf4\x90\x80\x80"},
                 "mirolet :: connecting to /nonexistent/\\xc2\\x9f\\xc1\\xbf"
                 "\\xc1\\x9b with \xf4\\x90\\x80\\x80\n",
                 "no such file or directory\n"},
        EchoCase{"unknown_option",
                 {"--\x1b[2J", "/dev/null", "x"},
                 "",
                 "mirolet: unknown option '--\\x1b[2J'\n"},
        EchoCase{"bad_byte",
                 {"--byte", "1\x1b[2J", "/dev/null"},
                 "",
                 ", not '1\\x1b[2J'\n"},
        EchoCase{"data_beside_byte",
                 {"--byte", "0", "/dev/null", "\x1b[2J"},
                 "",
                 "DATA '\\x1b[2J' is given too\n"},
        EchoCase{"bad_wait",
                 {"--wait", "1\x1b[2J", "/dev/null", "x"},
                 "",
                 ", not '1\\x1b[2J'\n"}),
    [](const auto &info) { return std::string{info.param.name}; });

// A stranger, nobody, and a lock file of its own that names it, on a line
// that only root may open (0600): the file counts only if the stranger
// holds the line, with a descriptor that reads or writes it. The runs see
// the test's own lock directory, mounted over /run/lock (and /var/lock
// where that is a directory of its own), never the machine's.
class StrangersClaim : public testing::Test {
protected:
  void SetUp() override {
    if (!root()) {
      GTEST_SKIP() << needs_root << " (the stranger is nobody)";
    }
    dir_ = scratch_dir("lock");
    ASSERT_FALSE(dir_.empty());
    ::chmod(dir_.c_str(), 01777);
    ASSERT_EQ(::fchmod(pty_.slave.get(), 0600), 0);
  }
  void TearDown() override {
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }
  Options options(std::vector<std::string> args) const {
    Options options{.args = std::move(args),
                    .mounts = {{dir_.string(), "/run/lock"}}};
    if (!std::filesystem::is_symlink("/var/lock") &&
        std::filesystem::is_directory("/var/lock")) {
      options.mounts.emplace_back(dir_.string(), "/var/lock");
    }
    return options;
  }
  // The stranger's file under the line's name, nobody's, naming pid; its
  // path as the runs see it.
  std::string plant(pid_t pid) const {
    const std::string name = "LCK..pts_" + pty_.path.substr(9);
    write_file((dir_ / name).string(), hdb(pid));
    EXPECT_EQ(::lchown((dir_ / name).c_str(), nobody, nogroup), 0);
    return "/run/lock/" + name;
  }
  static std::string open_by(pid_t pid) {
    return "(" + std::to_string(pid) + ") has it open";
  }

  std::filesystem::path dir_;
  Pty pty_;
};

// O_PATH needs no permission on the node: the stranger's descriptor gives
// it no standing, its file is no claim, and root's run sends, told to
// wait or not; root's --check calls it no holder.
TEST_F(StrangersClaim, APathOnlyDescriptorIsNoHold) {
  const LiveProcess stranger{
      [] { return LiveProcess::become(nobody, nogroup); },
      [this] { return ::open(pty_.path.c_str(), O_PATH); }};
  ASSERT_TRUE(stranger.ready() && stranger.result() >= 0);
  const std::string file = plant(stranger.pid());
  for (const char *wait : {"0", "30"}) {
    SCOPED_TRACE(wait);
    const Outcome outcome = run(options({"--wait", wait, pty_.path, "p"}));
    EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
    EXPECT_EQ(pty_.received(1s), "p");
    plant(stranger.pid()); // root took the name over and gave it up
  }
  const Outcome check = run(options({"--check", pty_.path}));
  EXPECT_EQ(check.out.find(open_by(stranger.pid())), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find(file + " is ignored ("), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("verdict: "), std::string::npos) << check.out;
}

// The same stranger with the line open for reading and writing (the node
// was open to all when it opened it) holds it: its file counts, root's
// run is busy, and --check names it. Without its file the run sends.
TEST_F(StrangersClaim, AReadWriteDescriptorIsAHold) {
  ASSERT_EQ(::fchmod(pty_.slave.get(), 0666), 0);
  const LiveProcess stranger{
      [] { return LiveProcess::become(nobody, nogroup); },
      [this] { return ::open(pty_.path.c_str(), O_RDWR | O_NOCTTY); }};
  ASSERT_EQ(::fchmod(pty_.slave.get(), 0600), 0);
  ASSERT_TRUE(stranger.ready() && stranger.result() >= 0);
  const std::string file = plant(stranger.pid());
  const Outcome busy = run(options({pty_.path, "r"}));
  EXPECT_EQ(exit_code(busy.status), 1) << busy.err;
  expect_stamped(busy.err, "Serial port busy");
  EXPECT_EQ(pty_.received(), "");
  const Outcome check = run(options({"--check", pty_.path}));
  EXPECT_NE(check.out.find(open_by(stranger.pid())), std::string::npos)
      << check.out;
  EXPECT_EQ(check.out.find(file + " is ignored ("), std::string::npos)
      << check.out;

  std::filesystem::remove(dir_ / std::filesystem::path{file}.filename());
  const Outcome sent = run(options({pty_.path, "r"}));
  EXPECT_EQ(exit_code(sent.status), 0) << sent.err;
  EXPECT_EQ(pty_.received(1s), "r");
}

// The stranger holds a file of its own FUSE file system, which has stopped
// answering (stuck_fuse.hpp): a stat of that descriptor would never
// return, and SIGTERM would not end it. Root's runs must end all the same,
// within a bound no run comes near, and never ask that file system
// anything.
class StuckStranger : public StrangersClaim {
protected:
  void SetUp() override {
    StrangersClaim::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    if (const std::string why = StuckFuse::unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    fuse_.emplace();
    if (fuse_->mount_refused()) {
      GTEST_SKIP() << "no FUSE mount here: " << fuse_->setup_error();
    }
    ASSERT_EQ(fuse_->setup_error(), "");
    plant(fuse_->stranger());
    ASSERT_TRUE(fuse_->stop_answering());
    ASSERT_TRUE(fuse_->stat_is_stuck())
        << "a stat of the stranger's descriptor did not reach its file system";
  }
  // Past the bound the test fails, naming what still runs, and the file
  // system gives up, which lets a run stuck in it go on.
  void expect_ends(const Child &child, const char *what) {
    if (!ends_within(child.pid(), 20s)) {
      ADD_FAILURE() << what << " still runs after 20 s";
      fuse_->give_up();
    }
  }

  std::optional<StuckFuse> fuse_;
};

TEST_F(StuckStranger, RootsRunSends) {
  Child child{options({pty_.path, "f"})};
  const pid_t pid = child.pid();
  expect_ends(child, "root's run");
  const Outcome outcome = child.finish();
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(pty_.received(1s), "f");
  EXPECT_EQ(fuse_->requests_from(pid), 0)
      << "the run asked the stuck file system";
}

// A run that waits for the line (a flock holder has it) has been through
// the lock files, and so the holder search, by its first open; SIGTERM
// then ends it.
TEST_F(StuckStranger, RootsWaitingRunEndsOnSigterm) {
  Fd holder{::open(pty_.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)};
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  const OpenWatch watch{pty_.path};
  Child child{options({"--wait", "86400", pty_.path, "t"})};
  const pid_t pid = child.pid();
  EXPECT_TRUE(watch.seen(20s)) << "the run never came to its open";
  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  expect_ends(child, "root's run, sent SIGTERM,");
  const Outcome outcome = child.finish();
  EXPECT_TRUE(WIFSIGNALED(outcome.status) &&
              WTERMSIG(outcome.status) == SIGTERM)
      << outcome.status << outcome.err;
  EXPECT_EQ(pty_.received(), "");
  EXPECT_EQ(fuse_->requests_from(pid), 0)
      << "the run asked the stuck file system";
}

TEST_F(StuckStranger, RootsCheckEndsAndNamesNoHolderInIt) {
  Child child{options({"--check", pty_.path})};
  const pid_t pid = child.pid();
  expect_ends(child, "root's --check");
  const Outcome outcome = child.finish();
  EXPECT_NE(outcome.out.find("verdict: "), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find(open_by(fuse_->stranger())), std::string::npos)
      << outcome.out;
  EXPECT_EQ(fuse_->requests_from(pid), 0)
      << "--check asked the stuck file system";
}

// The listing looks for the holders of every serial device there is.
TEST_F(StuckStranger, TheListingEnds) {
  Child child{options({"--list"})};
  const pid_t pid = child.pid();
  expect_ends(child, "--list");
  const Outcome outcome = child.finish();
  EXPECT_EQ(exit_code(outcome.status), 0) << outcome.err;
  EXPECT_EQ(fuse_->requests_from(pid), 0)
      << "--list asked the stuck file system";
  if (outcome.out.empty()) {
    GTEST_SKIP() << "no serial device here: the listing looked for no holder";
  }
}

} // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new UnprivilegedCopy);
  return RUN_ALL_TESTS();
}
