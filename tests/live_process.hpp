#pragma once

#include <concepts>
#include <csignal>
#include <grp.h>
#include <optional>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// A child that lives until the test ends it: the PID of a live holder.
class LiveProcess {
public:
  LiveProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) {
        ::pause();
      }
    }
    ready_ = pid_ > 0;
  }

  // One of another user: real, effective and saved UID uid, GID gid, and
  // exactly the supplementary groups given, whatever /etc/group says (as a
  // directory service's member gets them at login). Given an effective UID
  // as well, that one and the saved UID are it, as in a set-user-ID program
  // of its owner's (su waiting for a password). Without the test's
  // descriptors: holding the test's pty would make it a holder of the
  // line. Needs root. Once constructed it has taken on its IDs; ready() is
  // false if it could not.
  LiveProcess(uid_t uid, gid_t gid, std::vector<gid_t> groups = {},
              std::optional<uid_t> effective = {})
      : LiveProcess([&] { return become(uid, gid, groups, effective); },
                    [] { return 0; }) {}

  // One that begin() makes what it is to be (another user, a mount
  // namespace of its own), without the test's descriptors, and that then
  // keeps what step() opens (a descriptor of the line, as O_PATH or for
  // reading and writing): result() is what step() returned, the
  // descriptor's number or -1. ready() is false if begin() returned false.
  template <std::invocable Begin, std::invocable Step>
  LiveProcess(Begin begin, Step step) {
    int ready[2] = {-1, -1};
    if (::pipe(ready) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (ready[1] != 3 && (::dup2(ready[1], 3) != 3)) {
        ::_exit(2);
      }
      ::close_range(4, ~0U, 0);
      if (!begin()) {
        ::_exit(2);
      }
      const int result = step();
      (void)!::write(3, &result, sizeof result);
      ::close(3);
      for (;;) {
        ::pause();
      }
    }
    ::close(ready[1]);
    ready_ = pid_ > 0 && ::read(ready[0], &result_, sizeof result_) ==
                             static_cast<ssize_t>(sizeof result_);
    ::close(ready[0]);
  }

  // Makes the calling process one of another user, as above; false if it
  // could not.
  static bool become(uid_t uid, gid_t gid,
                     const std::vector<gid_t> &groups = {},
                     std::optional<uid_t> effective = {}) {
    return ::setgroups(groups.size(), groups.data()) == 0 &&
           ::setresgid(gid, gid, gid) == 0 &&
           ::setresuid(uid, effective.value_or(uid), effective.value_or(uid)) ==
               0;
  }

  ~LiveProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LiveProcess(const LiveProcess &) = delete;
  LiveProcess &operator=(const LiveProcess &) = delete;
  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }
  int result() const { return result_; }

private:
  pid_t pid_ = -1;
  bool ready_ = false;
  int result_ = -1;
};
