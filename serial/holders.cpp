#include "serial/holders.hpp"

#include "serial/fd.hpp"
#include "serial/paths.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace serial {
namespace {

// Plain POSIX calls, as in ports.cpp: the listing must not pull
// std::filesystem or iostreams into the static release.

// The whole of a small file such as /proc/locks, or "" if unreadable.
std::string whole_file(const std::string &path) {
  const Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  std::string text;
  if (!fd.is_open()) {
    return text;
  }
  std::array<char, 4096> buffer{};
  for (ssize_t got = 0;
       (got = ::read(fd.get(), buffer.data(), buffer.size())) > 0;) {
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return text;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto start = text.find_first_not_of(" \t\n", at);
    if (start == std::string_view::npos) {
      break;
    }
    const auto end = std::min(text.find_first_of(" \t\n", start), text.size());
    found.emplace_back(text.substr(start, end - start));
    at = end;
  }
  return found;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// What identifies an open file: where a descriptor leads, or a lock
// names.
struct File {
  dev_t dev;
  ino_t ino;
  bool operator==(const File &) const = default;
};

// The lock holders in a /proc/locks text on any of files. A line reads
// "1: FLOCK  ADVISORY  WRITE 4711 00:05:3 0 EOF", the device numbers in
// hex; a waiter's line has "->" after the number and holds nothing.
std::vector<pid_t> lock_holders(const std::string &locks,
                                const std::vector<File> &files) {
  std::vector<pid_t> pids;
  std::size_t at = 0;
  while (at < locks.size()) {
    const auto end = std::min(locks.find('\n', at), locks.size());
    const auto fields = words(std::string_view{locks}.substr(at, end - at));
    at = end + 1;
    if (fields.size() < 6 || fields[1] == "->") {
      continue;
    }
    unsigned major_number = 0;
    unsigned minor_number = 0;
    unsigned long long inode = 0;
    int pid = 0;
    if (std::sscanf(fields[4].c_str(), "%d", &pid) != 1 ||
        std::sscanf(fields[5].c_str(), "%x:%x:%llu", &major_number,
                    &minor_number, &inode) != 3) {
      continue;
    }
    const File locked{::makedev(major_number, minor_number),
                      static_cast<ino_t>(inode)};
    if (pid > 0 &&
        std::find(files.begin(), files.end(), locked) != files.end()) {
      pids.push_back(pid);
    }
  }
  return pids;
}

} // namespace

std::vector<Holder> holders_of(const std::string &path,
                               const std::string &proc) {
  struct stat node {};
  if (::stat(path.c_str(), &node) != 0) {
    return {};
  }
  // A character device may be reached through other nodes (another
  // devtmpfs, a container's /dev): its number identifies it. Anything else
  // (the tests' fake trees) only as the same file.
  const bool device = S_ISCHR(node.st_mode);
  const auto same = [&](const struct stat &other) {
    return device ? S_ISCHR(other.st_mode) && other.st_rdev == node.st_rdev
                  : other.st_dev == node.st_dev && other.st_ino == node.st_ino;
  };

  std::vector<Holder> holders;
  std::vector<File> files{{node.st_dev, node.st_ino}};
  for (const std::string &entry : entries(proc)) {
    if (!all_digits(entry)) {
      continue;
    }
    const std::string fd_dir = join(join(proc, entry), "fd");
    bool holds = false;
    for (const std::string &fd : entries(fd_dir)) {
      struct stat open_file {};
      if (::stat(join(fd_dir, fd).c_str(), &open_file) == 0 &&
          same(open_file)) {
        holds = true;
        const File file{open_file.st_dev, open_file.st_ino};
        if (std::find(files.begin(), files.end(), file) == files.end()) {
          files.push_back(file);
        }
      }
    }
    if (holds) {
      const pid_t pid = std::stoi(entry);
      holders.push_back({pid, command_of(proc, pid), false});
    }
  }
  for (const pid_t pid : lock_holders(whole_file(join(proc, "locks")), files)) {
    auto at = std::find_if(holders.begin(), holders.end(),
                           [pid](const Holder &h) { return h.pid == pid; });
    if (at == holders.end()) {
      holders.push_back({pid, command_of(proc, pid), true});
    } else {
      at->flock = true;
    }
  }
  std::sort(holders.begin(), holders.end(),
            [](const Holder &a, const Holder &b) { return a.pid < b.pid; });
  return holders;
}

std::string command_of(const std::string &proc, pid_t pid) {
  std::string text = whole_file(join(join(proc, std::to_string(pid)), "comm"));
  text.erase(std::min(text.find('\n'), text.size()));
  return text;
}

bool is_console(const std::string &name, const std::string &root) {
  for (const std::string &word :
       words(whole_file(root + "/sys/class/tty/console/active"))) {
    if (word == name) {
      return true;
    }
  }
  // One console a line, its tty name first.
  const std::string consoles = whole_file(root + "/proc/consoles");
  std::size_t at = 0;
  while (at < consoles.size()) {
    const auto end = std::min(consoles.find('\n', at), consoles.size());
    const auto fields = words(std::string_view{consoles}.substr(at, end - at));
    if (!fields.empty() && fields.front() == name) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

std::string holder_text(const Holder &holder) {
  // Appended piece by piece: GCC 12 at -O3 takes "(" + std::string for an
  // overlapping copy (-Wrestrict).
  std::string text = holder.command;
  if (!text.empty()) {
    text += ' ';
  }
  text += '(';
  text += std::to_string(holder.pid);
  text += holder.flock ? ", lock)" : ")";
  return text;
}

} // namespace serial
