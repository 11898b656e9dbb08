#pragma once

// A pseudo-terminal of the test's own, its slave end closed: a character
// device with a number of its own that any user may examine (its owner is
// the test's user), to stand for a serial line's node in a fake tree.
#include <array>
#include <gtest/gtest.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

class OwnPty {
public:
  OwnPty() {
    std::array<char, 64> name{};
    int slave = -1;
    if (::openpty(&master_, &slave, name.data(), nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    struct stat status {};
    if (::fstat(slave, &status) != 0) {
      ADD_FAILURE() << "fstat of the new pseudo-terminal failed";
    }
    ::close(slave);
    path_ = name.data();
    number_ = status.st_rdev;
  }
  ~OwnPty() {
    if (master_ >= 0) {
      ::close(master_);
    }
  }
  OwnPty(const OwnPty &) = delete;
  OwnPty &operator=(const OwnPty &) = delete;

  // The slave's node, e.g. "/dev/pts/3", and its device number.
  const std::string &path() const { return path_; }
  dev_t number() const { return number_; }

private:
  int master_ = -1;
  std::string path_;
  dev_t number_ = 0;
};
