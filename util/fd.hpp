#pragma once

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace serial {

// Sole owner of one file descriptor. The destructor closes it and drops any
// error, so a caller that cares about the close result calls close() first.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) {
      (void)close();
      fd_ = other.release();
    }
    return *this;
  }
  ~Fd() { (void)close(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }

  // Gives up ownership without closing; the Fd is empty afterwards.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor and returns 0, or the errno of a failed close.
  // The Fd is empty afterwards either way: Linux releases the descriptor
  // even when close reports an error, so retrying could close a stranger's.
  int close() noexcept {
    if (fd_ < 0) {
      return 0;
    }
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }

private:
  int fd_ = -1;
};

} // namespace serial
