// Preloaded into mirolet by the tests so that SIGWINCH, which the default
// action ignores, runs a handler instead: the signal then interrupts
// whatever system call is in progress, which is how a caller's signal that
// does not end the process (a debugger's, a library's, a resized
// terminal's with a handler) would cut a sleep short.
#include <csignal>

namespace {

void ignore_signal(int /*signal*/) {}

[[gnu::constructor]] void install_handler() {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the interruption must reach the tool.
  action.sa_flags = 0;
  sigaction(SIGWINCH, &action, nullptr);
}

} // namespace
