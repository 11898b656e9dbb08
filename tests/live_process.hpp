#pragma once

#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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
  }
  ~LiveProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LiveProcess(const LiveProcess &) = delete;
  LiveProcess &operator=(const LiveProcess &) = delete;
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
};
