#pragma once

// A stranger's FUSE file system that stops answering, as one does when its
// daemon is stopped or its sshfs server is gone: any stat that reaches it
// then waits in the kernel until the daemon answers or goes, and neither
// SIGTERM nor (once the request is read) SIGKILL ends that wait. The
// daemon speaks the kernel's protocol itself (<linux/fuse.h>), so that no
// library is needed, in a native build or a cross one. It mounts in a
// mount namespace of its own, so the machine never sees the mount, and
// allow_other lets root in, as user_allow_other lets an sshfs user offer.
// The stranger, nobody, forked by the daemon inside that namespace, holds
// the one file of it open for reading.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/fuse.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Waits up to timeout for the child pid to end, without reaping it: a
// process stuck in the file system fails its test by name, and the test
// then makes the file system give up, which lets the process go on.
inline bool ends_within(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == pid) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{10});
  }
}

class StuckFuse {
public:
  // Why no such file system can be had here (not root, no /dev/fuse, no
  // right to mount), or "" if it can.
  static std::string unavailable() {
    if (::geteuid() != 0) {
      return "needs root: mounts a FUSE file system and runs a process as "
             "nobody";
    }
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      return std::string{"no FUSE here: /dev/fuse: "} + std::strerror(errno);
    }
    ::close(fd);
    return {};
  }

  // give_up_after: how long after stop_answering() the daemon goes by
  // itself, the last resort that lets a process stuck in it go.
  explicit StuckFuse(std::chrono::seconds give_up_after = std::chrono::seconds{
                         60}) {
    std::array<char, 32> pattern{"/tmp/mirolet-fuse-XXXXXX"};
    if (::mkdtemp(pattern.data()) == nullptr) {
      setup_error_ = std::string{"mkdtemp: "} + std::strerror(errno);
      return;
    }
    dir_ = pattern.data();
    ::chmod(dir_.c_str(), 0755);
    if (::pipe2(control_.data(), O_CLOEXEC) != 0 ||
        ::pipe2(reports_.data(), O_CLOEXEC) != 0) {
      setup_error_ = std::string{"pipe: "} + std::strerror(errno);
      return;
    }
    daemon_ = ::fork();
    if (daemon_ == 0) {
      // Nothing of the test's but its two pipes, as 3 and 4: the daemon
      // must hold no line of the test's, and no one else /dev/fuse.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int control = ::fcntl(control_[0], F_DUPFD, 10);
      const int reports = ::fcntl(reports_[1], F_DUPFD, 10);
      if (control < 0 || reports < 0 || ::dup2(control, 3) != 3 ||
          ::dup2(reports, 4) != 4) {
        ::_exit(1);
      }
      ::close_range(5, ~0U, 0);
      control_ = {3, -1};
      reports_ = {-1, 4};
      ::_exit(serve(give_up_after));
    }
    ::close(control_[0]);
    ::close(reports_[1]);
    control_[0] = reports_[1] = -1;
    // First the daemon's word: the stranger's PID and descriptor, or why
    // there are none.
    std::array<int, 3> started{};
    if (!read_all(started.data(), sizeof started, std::chrono::seconds{30})) {
      setup_error_ = "the FUSE daemon said nothing";
    } else if (started[0] != 0) {
      setup_error_ = std::string{started[2] == 1 ? "mount" : "setup"} +
                     " failed: " + std::strerror(started[0]);
      mount_refused_ =
          started[2] == 1 && (started[0] == EPERM || started[0] == ENODEV);
    } else {
      stranger_ = started[1];
      fd_ = started[2];
    }
  }

  ~StuckFuse() {
    // The stranger first, while it is still the daemon's child (so that its
    // PID is not another's yet): its last close waits on the daemon, which
    // goes next.
    if (stranger_ > 0) {
      ::kill(stranger_, SIGKILL);
    }
    give_up();
    for (const pid_t probe : probes_) {
      ::kill(probe, SIGKILL);
      ::waitpid(probe, nullptr, 0);
    }
    for (const int fd : {control_[1], reports_[0]}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    if (!dir_.empty()) {
      ::rmdir(dir_.c_str());
    }
  }
  StuckFuse(const StuckFuse &) = delete;
  StuckFuse &operator=(const StuckFuse &) = delete;

  // What went wrong while setting up, or "".
  const std::string &setup_error() const { return setup_error_; }
  // Whether the mount itself was refused (a container without the right).
  bool mount_refused() const { return mount_refused_; }

  // Where the file system is mounted, in the stranger's mount namespace,
  // and the one file in it.
  std::string file() const { return dir_ + "/file"; }

  // The stranger, nobody, and the number of its descriptor of the file.
  pid_t stranger() const { return stranger_; }
  int fd() const { return fd_; }

  // From now on no request is answered, only counted; the file's cached
  // attributes are dropped first, so that the next stat must ask.
  bool stop_answering() {
    const char stop = 's';
    char done = 0;
    return ::write(control_[1], &stop, 1) == 1 &&
           read_all(&done, 1, std::chrono::seconds{30}) && done == 's';
  }

  // Whether a stat of the stranger's descriptor, through /proc as the
  // holder search once did, reaches the file system, which does not
  // answer: the trap works. The probe stays stuck until the daemon goes.
  // (While the trap is set, any process on the machine that looks so at
  // every descriptor is stuck in it too, until the test ends.)
  bool stat_is_stuck() {
    const pid_t probe = ::fork();
    if (probe == 0) {
      struct stat status {};
      const std::string link =
          "/proc/" + std::to_string(stranger_) + "/fd/" + std::to_string(fd_);
      ::_exit(::stat(link.c_str(), &status) == 0 ? 0 : 1);
    }
    probes_.push_back(probe);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds{30};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const auto request = next_request(std::max(left, decltype(left){0}));
      if (!request) {
        return false;
      }
      if (request->pid == static_cast<std::uint32_t>(probe)) {
        return request->opcode == FUSE_GETATTR;
      }
      others_.push_back(*request);
    }
  }

  // The requests that process pid made of the file system since it stopped
  // answering; FORGET and INTERRUPT, which the kernel sends of its own
  // accord, left out. Other processes' are not counted: another root
  // process that looks at every descriptor, a test of another suite run
  // meanwhile, is stuck in the trap just as well.
  int requests_from(pid_t pid) {
    while (const auto request = next_request(std::chrono::milliseconds{0})) {
      others_.push_back(*request);
    }
    int count = 0;
    for (const Request &request : others_) {
      count += request.pid == static_cast<std::uint32_t>(pid) &&
                       request.opcode != FUSE_FORGET &&
                       request.opcode != FUSE_BATCH_FORGET &&
                       request.opcode != FUSE_INTERRUPT
                   ? 1
                   : 0;
    }
    return count;
  }

  // Ends the daemon now: the kernel then fails every request waiting on
  // it, and whatever was stuck goes on.
  void give_up() {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGKILL);
      ::waitpid(daemon_, nullptr, 0);
      daemon_ = -1;
    }
  }

private:
  // A request as the daemon reports it: its opcode and the process (the
  // thread) that made it.
  struct Request {
    std::uint32_t opcode;
    std::uint32_t pid;
  };

  // The daemon, in the forked child. Reports {0, stranger, fd} once the
  // stranger has the file open, or {errno, 0, 1} if the mount failed and
  // {errno, 0, 0} if anything else did.
  int serve(std::chrono::seconds give_up_after) {
    const auto fail = [this](int error, int what) {
      const std::array<int, 3> report{error, 0, what};
      (void)!::write(reports_[1], report.data(), sizeof report);
      return 1;
    };
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return fail(errno, 0);
    }
    const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) {
      return fail(errno, 0);
    }
    const std::string options =
        "fd=" + std::to_string(device) +
        ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("mirolet-test", dir_.c_str(), "fuse.mirolet-test",
                MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return fail(errno, 1);
    }
    std::array<int, 2> opened{-1, -1};
    if (::pipe2(opened.data(), O_CLOEXEC) != 0) {
      return fail(errno, 0);
    }
    const std::string file = dir_ + "/file";
    const pid_t stranger = ::fork();
    if (stranger == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = -1;
      if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 &&
          ::setuid(65534) == 0) {
        fd = ::open(file.c_str(), O_RDONLY);
      }
      (void)!::write(opened[1], &fd, sizeof fd);
      // Nothing of the daemon's but the file: /dev/fuse above all, whose
      // last close ends the file system.
      if (fd > 3) {
        ::close_range(3, static_cast<unsigned>(fd) - 1, 0);
      }
      ::close_range(static_cast<unsigned>(std::max(fd, 2)) + 1, ~0U, 0);
      for (;;) {
        ::pause();
      }
    }
    ::close(opened[1]);
    bool stuck = false;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    int stranger_fd = -2;
    std::array<char, 1 << 17> buffer{};
    for (;;) {
      std::array<pollfd, 3> ready{pollfd{device, POLLIN, 0},
                                  pollfd{control_[0], POLLIN, 0},
                                  pollfd{opened[0], POLLIN, 0}};
      int wait_ms = -1;
      if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          // Gone by itself: the kernel fails what waits on it.
          ::kill(stranger, SIGKILL);
          return 0;
        }
        wait_ms = static_cast<int>(left.count());
      }
      if (::poll(ready.data(), stranger_fd == -2 ? 3 : 2, wait_ms) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return 1;
      }
      if (stranger_fd == -2 && (ready[2].revents & POLLIN) != 0) {
        if (::read(opened[0], &stranger_fd, sizeof stranger_fd) !=
            sizeof stranger_fd) {
          stranger_fd = -1;
        }
        const std::array<int, 3> report{stranger_fd < 0 ? EACCES : 0, stranger,
                                        stranger_fd};
        (void)!::write(reports_[1], report.data(), sizeof report);
      }
      if ((ready[1].revents & (POLLIN | POLLHUP)) != 0) {
        char stop = 0;
        if (::read(control_[0], &stop, 1) != 1) {
          return 0; // the test has gone
        }
        // The file's attributes are stale from now on.
        struct {
          fuse_out_header header;
          fuse_notify_inval_inode_out inode;
        } notice{};
        notice.header.len = sizeof notice;
        notice.header.error = FUSE_NOTIFY_INVAL_INODE;
        notice.inode.ino = 2;
        notice.inode.off = -1;
        (void)!::write(device, &notice, sizeof notice);
        stuck = true;
        deadline = std::chrono::steady_clock::now() + give_up_after;
        (void)!::write(reports_[1], "s", 1);
      }
      if ((ready[0].revents & POLLIN) == 0) {
        continue;
      }
      const ssize_t got = ::read(device, buffer.data(), buffer.size());
      if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) {
        if (got < 0 && (errno == EINTR || errno == ENOENT)) {
          continue;
        }
        return 0; // unmounted
      }
      fuse_in_header in{};
      std::memcpy(&in, buffer.data(), sizeof in);
      if (stuck) {
        const Request request{in.opcode, in.pid};
        (void)!::write(reports_[1], &request, sizeof request);
        continue;
      }
      answer(device, in, buffer.data() + sizeof in);
    }
  }

  // The answers of a file system with one empty file, "file", whose
  // attributes are never to be cached.
  static void answer(int device, const fuse_in_header &in,
                     const char *argument) {
    const auto attributes = [](std::uint64_t node) {
      fuse_attr attr{};
      attr.ino = node;
      attr.mode = node == FUSE_ROOT_ID ? S_IFDIR | 0755 : S_IFREG | 0444;
      attr.nlink = node == FUSE_ROOT_ID ? 2 : 1;
      attr.blksize = 4096;
      return attr;
    };
    const auto reply = [&](int error, const void *body, std::size_t size) {
      std::array<char, 512> out{};
      fuse_out_header header{};
      header.len = static_cast<std::uint32_t>(sizeof header + size);
      header.error = -error;
      header.unique = in.unique;
      std::memcpy(out.data(), &header, sizeof header);
      if (size > 0) {
        std::memcpy(out.data() + sizeof header, body, size);
      }
      (void)!::write(device, out.data(), header.len);
    };
    switch (in.opcode) {
    case FUSE_INIT: {
      fuse_init_in init{};
      std::memcpy(&init, argument, sizeof init);
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      out.minor = FUSE_KERNEL_MINOR_VERSION;
      out.max_readahead = init.max_readahead;
      out.max_write = 4096;
      out.time_gran = 1;
      reply(0, &out, sizeof out);
      break;
    }
    case FUSE_LOOKUP:
      if (in.nodeid == FUSE_ROOT_ID && std::strcmp(argument, "file") == 0) {
        fuse_entry_out out{};
        out.nodeid = 2;
        out.generation = 1;
        out.attr = attributes(2);
        reply(0, &out, sizeof out);
      } else {
        reply(ENOENT, nullptr, 0);
      }
      break;
    case FUSE_GETATTR: {
      fuse_attr_out out{};
      out.attr = attributes(in.nodeid);
      reply(0, &out, sizeof out);
      break;
    }
    case FUSE_OPEN: {
      fuse_open_out out{};
      out.fh = 1;
      reply(0, &out, sizeof out);
      break;
    }
    case FUSE_FLUSH:
    case FUSE_RELEASE:
      reply(0, nullptr, 0);
      break;
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
      break; // no answer is awaited
    default:
      reply(ENOSYS, nullptr, 0);
    }
  }

  // Reads size bytes of the daemon's reports, waiting up to timeout.
  bool read_all(void *into, std::size_t size,
                std::chrono::milliseconds timeout) {
    auto *bytes = static_cast<char *>(into);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t got = 0;
    while (got < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{reports_[0], POLLIN, 0};
      if (::poll(&ready, 1,
                 left.count() > 0 ? static_cast<int>(left.count()) : 0) <= 0) {
        return false;
      }
      const ssize_t n = ::read(reports_[0], bytes + got, size - got);
      if (n <= 0) {
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::optional<Request> next_request(std::chrono::milliseconds timeout) {
    Request request{};
    if (!read_all(&request, sizeof request, timeout)) {
      return std::nullopt;
    }
    return request;
  }

  std::string dir_;
  std::string setup_error_;
  bool mount_refused_ = false;
  std::array<int, 2> control_{-1, -1};
  std::array<int, 2> reports_{-1, -1};
  pid_t daemon_ = -1;
  pid_t stranger_ = -1;
  int fd_ = -1;
  std::vector<pid_t> probes_;
  std::vector<Request> others_; // read but not yet asked for
};
