#pragma once

#include <array>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Everything fd gives until end of file (or an error).
inline std::string read_to_end(int fd) {
  std::string text;
  std::array<char, 1024> buffer{};
  for (ssize_t n = 0; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return text;
}

// Runs step() in a child that is nobody (UID and GID 65534, no
// supplementary groups) when drop is true, or the suite's own user
// otherwise, and gives back the text it returned: how a device looks to an
// ordinary user, whom root's powers do not reach. Nothing if the child
// could not become nobody, could not hand the whole text back, or did not
// exit normally. The caller's process is unchanged.
template <typename Step>
std::optional<std::string> text_as_nobody(Step step, bool drop = true) {
  std::array<int, 2> ends{-1, -1};
  if (::pipe(ends.data()) != 0) {
    return std::nullopt;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
                 ::setuid(65534) != 0)) {
      ::_exit(2);
    }
    const std::string text = step();
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n =
          ::write(ends[1], text.data() + sent, text.size() - sent);
      if (n <= 0) {
        ::_exit(1);
      }
      sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  if (child < 0) {
    ::close(ends[0]);
    return std::nullopt;
  }
  std::string text = read_to_end(ends[0]);
  ::close(ends[0]);
  int status = -1;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return text;
}
