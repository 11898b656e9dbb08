#pragma once

// The tests' pseudo-terminals, every one opened here: Pty, a pair whose
// slave the code under test opens by name while the test plays the
// controller on the master; and OwnPty, one whose slave is closed at once,
// which stands for a serial line's node in a fake tree.
#include "util/fd.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

struct Pty {
  // How the slave's node is left: open to anyone (0666) unless a test
  // narrows it, so that a run as another user may open it; or as devpts
  // made it, the test's user's, for tests of who may use the line.
  enum class Node { open_to_all, as_made };

  // Both ends close on exec: no program the test starts holds the line
  // unless the test hands it over. A pair that could not be made fails the
  // test and leaves both ends closed and the path empty.
  explicit Pty(Node node = Node::open_to_all) {
    int master_fd = -1;
    int slave_fd = -1;
    std::array<char, 64> name{};
    if (::openpty(&master_fd, &slave_fd, name.data(), nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    master = serial::Fd{master_fd};
    slave = serial::Fd{slave_fd};
    path = name.data();
    ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(slave.get(), F_SETFD, FD_CLOEXEC);
    if (node == Node::open_to_all) {
      ::fchmod(slave.get(), 0666);
    }
  }

  // What the controller has received, waiting up to timeout for a first
  // byte and then taking whatever else follows within 100 ms.
  std::string received(
      std::chrono::milliseconds timeout = std::chrono::milliseconds{0}) const {
    std::string bytes;
    pollfd ready{master.get(), POLLIN, 0};
    int wait_ms = static_cast<int>(timeout.count());
    while (::poll(&ready, 1, wait_ms) > 0 && (ready.revents & POLLIN) != 0) {
      std::array<char, 256> buffer{};
      const ssize_t got = ::read(master.get(), buffer.data(), buffer.size());
      if (got <= 0) {
        break;
      }
      bytes.append(buffer.data(), static_cast<std::size_t>(got));
      wait_ms = 100;
    }
    return bytes;
  }

  termios attributes() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave.get(), &t), 0);
    return t;
  }

  serial::Fd master;
  serial::Fd slave;
  std::string path;
};

// A pseudo-terminal of the test's own, its slave end closed: a character
// device with a number of its own that any user may examine (its owner is
// the test's user), to stand for a serial line's node in a fake tree. Only
// the master is held, so no process of the test's holds the line.
class OwnPty {
public:
  OwnPty() : pty_{Pty::Node::as_made} {
    if (!pty_.slave.is_open()) {
      return;
    }
    struct stat status {};
    if (::fstat(pty_.slave.get(), &status) != 0) {
      ADD_FAILURE() << "fstat of the new pseudo-terminal failed";
    }
    (void)pty_.slave.close();
    number_ = status.st_rdev;
  }

  // The slave's node, e.g. "/dev/pts/3", and its device number.
  const std::string &path() const { return pty_.path; }
  dev_t number() const { return number_; }

private:
  Pty pty_;
  dev_t number_ = 0;
};
