#pragma once

#include <csignal>

// Whether anything here can send signo, this process included. Natively
// every signal; under qemu-user not the last two real-time ones, which the
// emulator keeps for itself: raise and kill refuse them (EINVAL), no mask
// holds them, and so no run can ever get them.
inline bool sendable(int signo) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before {};
  ::sigaction(signo, &ignore, &before);
  const bool raised = ::raise(signo) == 0;
  ::sigaction(signo, &before, nullptr);
  return raised;
}
