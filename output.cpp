/*
 * Writes a text in full by looping over write(): each pass asks the stop callback first, even
 * after EINTR, then drops what was written. Empty text gives 0.
 */
#include "output.hpp"

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace mirolet {

int write_text(int fd, std::string_view text, const Stopped &stopped) {
  while (!text.empty()) {
    if (stopped && stopped()) {
      return EINTR;
    }
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int err = errno;
    if (written < 0) {
      if (err == EINTR) {
        continue;
      }
      return err;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

} // namespace mirolet
