#pragma once

// A crowd of processes holding more descriptors, together, than a walk of
// /proc looks at (65,536): four of 18,000 each, as no one process may have
// more than 20,000 here without CAP_SYS_RESOURCE. Each holds /dev/null
// only, none of the test's, and pauses until the crowd goes.
#include "live_process.hpp"

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

class Crowd {
public:
  static constexpr int members = 4;
  static constexpr int each = 18000;

  // Why no crowd can be had here, or "".
  static std::string unavailable() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
        limit.rlim_max < static_cast<rlim_t>(each + 100)) {
      return "a process may have only " + std::to_string(limit.rlim_max) +
             " descriptors here";
    }
    return {};
  }

  // The crowd, of user uid where given (needs root), else of the test's.
  explicit Crowd(std::optional<uid_t> uid = std::nullopt) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return;
    }
    const rlimit raised{static_cast<rlim_t>(each + 100), limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return;
    }
    for (int i = 0; i < members; ++i) {
      members_.push_back(std::make_unique<LiveProcess>(
          [uid] {
            const int null = ::open("/dev/null", O_RDONLY);
            for (int fd = 4; fd < each + 4; ++fd) {
              if (fd != null && ::dup2(null, fd) != fd) {
                return false;
              }
            }
            return null >= 0 && (!uid || LiveProcess::become(*uid, *uid));
          },
          [] { return 0; }));
    }
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }

  bool ready() const {
    return members_.size() == members &&
           std::all_of(members_.begin(), members_.end(),
                       [](const auto &m) { return m->ready(); });
  }

  // Whether pid is walked after every member: /proc lists PIDs in order,
  // and only PIDs that came round put one before.
  bool walked_before(pid_t pid) const {
    return std::none_of(members_.begin(), members_.end(),
                        [pid](const auto &m) { return m->pid() > pid; });
  }

private:
  std::vector<std::unique_ptr<LiveProcess>> members_;
};
