#pragma once

// The built tool as a child of the run tests: how it is started (Options),
// what it left behind (Outcome), the running child itself (Child) and a
// whole run (run()), with the bounded waits that make a hang fail by name
// instead of stalling the suite.
#include "util/fd.hpp"

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

using serial::Fd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// A running mirolet with its standard output and error on pipes. A child
// that could not be started fails the test; its pid() is then not above 0.
class Child {
public:
  explicit Child(const Options &options);
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  // A child still running is killed and reaped.
  ~Child();

  pid_t pid() const { return pid_; }

  // Taken just before the fork: nothing the child prints can come earlier,
  // however the test process is scheduled.
  Clock::time_point started() const { return started_; }

  // The reader of standard output leaves, as `head -n1` does.
  void close_stdout() { (void)out_.close(); }

  // The next whole line of standard output (without its newline), or
  // nothing if none arrives within the timeout.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout = 5s);

  // Everything left on both streams, then the exit status. A run that has
  // not ended within the timeout, which no correct run comes near, is
  // killed and fails the test. With read_first false, the streams are read
  // only once the run has ended: a run blocked on a full pipe must end
  // without the test making room in it.
  Outcome finish(std::chrono::milliseconds timeout = 60s,
                 bool read_first = true);

private:
  static bool read_some(Fd &fd, std::string &into,
                        std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  Clock::time_point started_;
  Fd out_;
  Fd err_;
  std::string pending_;
};

// A whole run, started and finished.
Outcome run(const Options &options);

// Waits for pid until timeout has passed; then kills it, and the test fails
// naming what did not end, instead of hanging the suite. Gives the status.
int wait_bounded(pid_t pid, std::chrono::milliseconds timeout,
                 const char *what);

// Empty natively; for a cross build, the user-mode emulator and its
// arguments that the tool is started through.
std::vector<std::string> emulator_command();

// The environment that preloads some of the tests' libraries into the tool,
// the first one's calls in front of the next one's.
std::vector<std::string>
preloading(std::initializer_list<const char *> libraries);
std::vector<std::string> preloading(const char *library);

// Why a run cannot be given mounts of its own here, or nothing. Root always
// can; anyone else only where the kernel lets users make user namespaces.
std::optional<std::string> mounts_unavailable();

// Standard error as the tool wrote it. Under qemu-user a guest that a signal
// ends with a core dump gets a line of the emulator's own there ("qemu:
// uncaught target signal 3 (Quit) - core dumped"), which is taken out.
std::string tool_stderr(std::string err);
