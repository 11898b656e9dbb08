// Starting the built tool for the run tests, and the run tests' main,
// which gives an unprivileged user a copy of the tool it may execute.
#include "child.hpp"

#include "scratch.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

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

} // namespace

std::vector<std::string> emulator_command() {
  std::vector<std::string> words;
  std::istringstream text{MIROLET_EMULATOR};
  for (std::string word; text >> word;) {
    words.push_back(word);
  }
  return words;
}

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

Child::Child(const Options &options) {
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

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)wait_bounded(pid_, 60s, "mirolet");
  }
}

std::optional<std::string> Child::next_line(std::chrono::milliseconds timeout) {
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

Outcome Child::finish(std::chrono::milliseconds timeout, bool read_first) {
  const auto deadline = Clock::now() + timeout;
  const auto left = [&deadline] {
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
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

bool Child::read_some(Fd &fd, std::string &into,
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

Outcome run(const Options &options) { return Child{options}.finish(); }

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

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new UnprivilegedCopy);
  return RUN_ALL_TESTS();
}
