// Preloaded into mirolet by the tests so that SIGUSR1 runs a handler instead
// of killing the process: the signal then interrupts whatever system call
// is in progress, which is how a real caller's signal would cut a sleep short.
#include <csignal>

namespace {

void ignore_signal(int /*signal*/) {}

[[gnu::constructor]] void install_handler() {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the interruption must reach the tool.
  action.sa_flags = 0;
  sigaction(SIGUSR1, &action, nullptr);
}

} // namespace
