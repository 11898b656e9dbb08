#include "host/holders.hpp"

#include "util/fd.hpp"
#include "util/paths.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <map>
#include <poll.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace serial {
namespace {

// What is left to read of fd, up to limit bytes.
std::string rest_of(int fd, std::size_t limit = std::string::npos) {
  std::string text;
  std::array<char, 4096> buffer{};
  for (ssize_t got = 0; text.size() < limit &&
                        (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return text;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// text as a whole number in base, nothing but its digits (no sign, no
// blank), that fits in Number.
template <typename Number>
std::optional<Number> whole_number(std::string_view text, int base) {
  Number value{};
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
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
    // The PID as the kernel writes it: digits that fit, nothing else.
    const auto number = whole_number<int>(fields[4], 10);
    if (!number || std::sscanf(fields[5].c_str(), "%x:%x:%llu", &major_number,
                               &minor_number, &inode) != 3) {
      continue;
    }
    const int pid = *number;
    const File locked{::makedev(major_number, minor_number),
                      static_cast<ino_t>(inode)};
    if (pid > 0 &&
        std::find(files.begin(), files.end(), locked) != files.end()) {
      pids.push_back(pid);
    }
  }
  return pids;
}

// A mountinfo field with the kernel's escapes undone: it writes a blank,
// tab, newline and backslash in a path as a backslash and three octal
// digits.
std::string unescaped(std::string_view field) {
  std::string text;
  for (std::size_t at = 0; at < field.size(); ++at) {
    const auto octal = [&](std::size_t i) {
      return at + i < field.size() && field[at + i] >= '0' &&
             field[at + i] <= '7';
    };
    if (field[at] == '\\' && octal(1) && octal(2) && octal(3)) {
      text += static_cast<char>(((field[at + 1] - '0') << 6) |
                                ((field[at + 2] - '0') << 3) |
                                (field[at + 3] - '0'));
      at += 3;
    } else {
      text += field[at];
    }
  }
  return text;
}

bool is_procfs(const std::string &proc) {
  struct statfs status {};
  return ::statfs(proc.c_str(), &status) == 0 &&
         status.f_type == PROC_SUPER_MAGIC;
}

// Which file system each mount ID of a real /proc is on, read from
// mountinfo once for each mount namespace met: the processes of one
// namespace share their mounts (whose IDs the kernel gives out one to a
// live mount), and reading each one's mountinfo would cost more than the
// whole search. Reading it never enters the file systems it lists.
class MountTable {
public:
  explicit MountTable(const std::string &proc)
      : proc_(proc), own_namespace_(link_target(join(proc, "self/ns/mnt"))) {}

  // The mount of that ID as the namespace of the process under proc/ENTRY
  // was when first read, or nothing if it was none of its mounts (the
  // internal ones of pipes and sockets, one that has gone since).
  const Mount *as_read(const std::string &entry, int id) {
    return lookup(of(entry), id);
  }

  // The same, as it is now: what was read is read again if anything has
  // been mounted or unmounted in that namespace since. The kernel tells
  // that through the open mountinfo (POLLPRI), which also keeps the
  // namespace, and so its mounts, from going with its last process. A
  // mount held open (pinned) keeps its ID, so this is what the ID names.
  const Mount *now(const std::string &entry, int id) {
    Space &space = of(entry);
    pollfd changed{space.file.get(), POLLPRI, 0};
    if (space.file.is_open() && ::poll(&changed, 1, 0) > 0 &&
        (changed.revents & (POLLPRI | POLLERR)) != 0) {
      read(space);
    }
    return lookup(space, id);
  }

private:
  struct Space {
    Fd file;
    std::map<int, Mount> mounts;
  };

  // The namespace of proc/ENTRY, read on first asking; the processes are
  // asked about one after another.
  Space &of(const std::string &entry) {
    if (entry != entry_ || space_ == nullptr) {
      space_ = &find_space(entry);
      entry_ = entry;
    }
    return *space_;
  }

  Space &find_space(const std::string &entry) {
    std::string key = link_target(join(join(proc_, entry), "ns/mnt"));
    const std::string source =
        !key.empty() && key == own_namespace_ ? "self" : entry;
    if (key.empty()) {
      key = "process " + entry; // shared with no other process
    }
    auto known = spaces_.find(key);
    if (known == spaces_.end()) {
      Space space{Fd{::open(join(join(proc_, source), "mountinfo").c_str(),
                            O_RDONLY | O_CLOEXEC)},
                  {}};
      read(space);
      known = spaces_.emplace(std::move(key), std::move(space)).first;
    }
    return known->second;
  }

  static void read(Space &space) {
    space.mounts.clear();
    if (!space.file.is_open() || ::lseek(space.file.get(), 0, SEEK_SET) != 0) {
      return;
    }
    for (Mount &mount : parse_mountinfo(rest_of(space.file.get(), 1 << 22))) {
      space.mounts.emplace(mount.id, std::move(mount));
    }
  }

  static const Mount *lookup(const Space &space, int id) {
    const auto mount = space.mounts.find(id);
    return mount == space.mounts.end() ? nullptr : &mount->second;
  }

  std::string proc_;
  std::string own_namespace_;
  std::map<std::string, Space> spaces_;
  std::string entry_;
  Space *space_ = nullptr;
};

// What a descriptor in a real /proc leads to, looked at without following
// it into a file system that could keep this process waiting; nothing if
// it is no descriptor opened for reading or writing, or leads nowhere that
// may_look (a Mount *, null for none of the process's) allows.
// The start of the file name under the directory dir (a descriptor), or
// "": one lookup, where a path from /proc would be several.
std::string small_file_at(int dir, const char *name) {
  const Fd fd{::openat(dir, name, O_RDONLY | O_CLOEXEC)};
  if (!fd.is_open()) {
    return {};
  }
  std::array<char, 4096> text{};
  const ssize_t got = ::read(fd.get(), text.data(), text.size());
  return got > 0 ? std::string{text.data(), static_cast<std::size_t>(got)}
                 : std::string{};
}

// What files a walk has looked at, by their file system's device and inode
// number: a million descriptors of /dev/null cost one look at it. A file's
// kind and device number never change while it exists, which the walk's
// bounded time is well within.
using Seen = std::map<std::pair<dev_t, unsigned long long>, struct stat>;

template <typename MayLook>
std::optional<struct stat>
descriptor_file(const std::string &proc, const std::string &entry, int fdinfo,
                const std::string &fd, const MayLook &may_look,
                MountTable &mounts, Seen &seen_files) {
  const std::string dir = join(proc, entry);
  const auto seen = parse_fdinfo(small_file_at(fdinfo, fd.c_str()));
  if (!seen || !reads_or_writes(seen->flags)) {
    return std::nullopt;
  }
  const Mount *mount = mounts.as_read(entry, seen->mount);
  if (!may_look(mount)) {
    return std::nullopt;
  }
  const std::pair key{mount->device, seen->inode};
  if (const auto known = seen_files.find(key); known != seen_files.end()) {
    return known->second;
  }
  // The descriptor may be replaced, and mounts made and unmade, at any
  // moment. This process's own O_PATH descriptor of where it leads (which
  // the kernel opens without asking the file system anything) holds one
  // file and its mount in place: it must name the mount and inode that the
  // fdinfo did, so it is the file that the process had open for reading
  // or writing, and the mount its ID names now must still be one to look
  // at. Only then is the file looked at.
  const Fd pinned{
      ::open(join(join(dir, "fd"), fd).c_str(), O_PATH | O_CLOEXEC)};
  if (!pinned.is_open()) {
    return std::nullopt;
  }
  const auto held = parse_fdinfo(small_file(
      join(join(proc, "self/fdinfo"), std::to_string(pinned.get())), 4096));
  struct stat status {};
  if (!held || held->mount != seen->mount || held->inode != seen->inode ||
      !may_look(mounts.now(entry, seen->mount)) ||
      ::fstat(pinned.get(), &status) != 0) {
    return std::nullopt;
  }
  if (status.st_dev == key.first && status.st_ino == key.second) {
    seen_files.emplace(key, status);
  }
  return status;
}

// What a descriptor in a tree that is no procfs leads to: a plain link,
// followed.
std::optional<struct stat> linked_file(const std::string &proc,
                                       const std::string &entry,
                                       const std::string &fd) {
  struct stat status {};
  if (::stat(join(join(join(proc, entry), "fd"), fd).c_str(), &status) != 0) {
    return std::nullopt;
  }
  return status;
}

} // namespace

std::optional<Descriptor> parse_fdinfo(std::string_view text) {
  std::optional<unsigned> flags;
  std::optional<int> mount;
  std::optional<unsigned long long> inode;
  // Each line once: a second one, even after a first that was no number,
  // makes the whole file no answer.
  std::array<int, 3> lines{};
  bool twice = false;
  const auto take = [&](int line, auto &into, auto value) {
    twice = twice || lines[static_cast<std::size_t>(line)]++ > 0;
    into = value;
  };
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    if (end == std::string_view::npos) {
      break; // not a whole line
    }
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const auto colon = line.find(":\t");
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    if (key == "flags") {
      take(0, flags,
           value.starts_with('0') ? whole_number<unsigned>(value, 8)
                                  : std::nullopt);
    } else if (key == "mnt_id") {
      take(1, mount, whole_number<int>(value, 10));
    } else if (key == "ino") {
      take(2, inode, whole_number<unsigned long long>(value, 10));
    }
  }
  if (twice || !flags || !mount || !inode) {
    return std::nullopt;
  }
  return Descriptor{*flags, *mount, *inode};
}

bool reads_or_writes(unsigned flags) {
  return (flags & static_cast<unsigned>(O_PATH)) == 0 &&
         (flags & O_ACCMODE) != O_ACCMODE;
}

std::vector<Mount> parse_mountinfo(std::string_view text) {
  std::vector<Mount> mounts;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    if (end == std::string_view::npos) {
      break; // cut short: not a whole line
    }
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    std::vector<std::string_view> fields;
    for (std::size_t from = 0; from <= line.size();) {
      const auto blank = std::min(line.find(' ', from), line.size());
      fields.push_back(line.substr(from, blank - from));
      from = blank + 1;
    }
    const auto dash =
        std::find(fields.begin() + std::min<std::size_t>(6, fields.size()),
                  fields.end(), std::string_view{"-"});
    if (std::any_of(fields.begin(), fields.end(),
                    [](std::string_view f) { return f.empty(); }) ||
        fields.end() - dash < 4) {
      continue;
    }
    const std::string_view number = fields[2];
    const auto colon = number.find(':');
    const auto id = whole_number<int>(fields[0], 10);
    const auto major_number =
        whole_number<unsigned>(number.substr(0, colon), 10);
    const auto minor_number =
        colon == std::string_view::npos
            ? std::nullopt
            : whole_number<unsigned>(number.substr(colon + 1), 10);
    if (!id || !major_number || !minor_number) {
      continue;
    }
    mounts.push_back({*id, ::makedev(*major_number, *minor_number),
                      std::string{*(dash + 1)}, unescaped(fields[4])});
  }
  return mounts;
}

bool kernel_local_file_system(std::string_view type) {
  constexpr std::array<std::string_view, 9> local{
      "devtmpfs", "devpts", "tmpfs", "ramfs", "ext2",
      "ext3",     "ext4",   "xfs",   "btrfs"};
  return std::find(local.begin(), local.end(), type) != local.end();
}

std::vector<Holder> holders_of(const std::string &path,
                               const std::string &proc) {
  return walk_holders({path}, proc).holders.front();
}

Walk walk_holders(const std::vector<std::string> &paths,
                  const std::string &proc, const Scope &scope,
                  const Bounds &bounds) {
  // What each path is, and how another open file is told to be it: a
  // character device may be reached through other nodes (another
  // devtmpfs, a container's /dev), so its number identifies it; anything
  // else (the tests' fake trees) only as the same file.
  struct Target {
    struct stat node {};
    bool known = false;
    std::vector<File> files;
    bool same(const struct stat &other) const {
      return known &&
             (S_ISCHR(node.st_mode)
                  ? S_ISCHR(other.st_mode) && other.st_rdev == node.st_rdev
                  : other.st_dev == node.st_dev && other.st_ino == node.st_ino);
    }
  };
  std::vector<Target> targets(paths.size());
  Walk walk;
  walk.holders.resize(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    targets[i].known = ::stat(paths[i].c_str(), &targets[i].node) == 0;
    if (targets[i].known) {
      targets[i].files.push_back(
          {targets[i].node.st_dev, targets[i].node.st_ino});
    }
  }
  if (std::none_of(targets.begin(), targets.end(),
                   [](const Target &t) { return t.known; })) {
    return walk;
  }

  // A descriptor is looked at only on a file system that a target's node
  // is on (through any mount of it) or, where the target is a character
  // device, which other nodes may stand for, a kernel_local_file_system.
  const auto may_look = [&targets](const Mount *mount) {
    return mount != nullptr &&
           std::any_of(
               targets.begin(), targets.end(), [mount](const Target &t) {
                 return t.known && (mount->device == t.node.st_dev ||
                                    (S_ISCHR(t.node.st_mode) &&
                                     kernel_local_file_system(mount->type)));
               });
  };
  const bool real = is_procfs(proc);
  MountTable mounts{proc};
  Seen seen_files;
  const auto deadline = std::chrono::steady_clock::now() + bounds.time;
  std::size_t looked_at = 0;
  const auto out_of_bounds = [&] {
    if (looked_at >= bounds.descriptors ||
        ((looked_at & 63) == 0 &&
         std::chrono::steady_clock::now() >= deadline)) {
      walk.finished = false;
    }
    return !walk.finished;
  };
  for (const std::string &entry : entries(proc)) {
    if (!all_digits(entry) || out_of_bounds()) {
      continue;
    }
    const std::string dir = join(proc, entry);
    if (scope.pid && entry != std::to_string(*scope.pid)) {
      continue;
    }
    if (struct stat process{};
        scope.owner && (::stat(dir.c_str(), &process) != 0 ||
                        process.st_uid != *scope.owner)) {
      continue;
    }
    std::vector<bool> holds(paths.size(), false);
    DIR *fds = ::opendir(join(dir, "fd").c_str());
    if (fds == nullptr) {
      continue;
    }
    const Fd fdinfo{
        ::open(join(dir, "fdinfo").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    while (const dirent *item = ::readdir(fds)) {
      const std::string fd = item->d_name;
      if (!all_digits(fd)) {
        continue;
      }
      if (out_of_bounds()) {
        break;
      }
      ++looked_at;
      const auto open_file =
          real ? descriptor_file(proc, entry, fdinfo.get(), fd, may_look,
                                 mounts, seen_files)
               : linked_file(proc, entry, fd);
      if (!open_file) {
        continue;
      }
      for (std::size_t i = 0; i < paths.size(); ++i) {
        if (targets[i].same(*open_file)) {
          holds[i] = true;
          const File file{open_file->st_dev, open_file->st_ino};
          auto &files = targets[i].files;
          if (std::find(files.begin(), files.end(), file) == files.end()) {
            files.push_back(file);
          }
        }
      }
    }
    ::closedir(fds);
    const pid_t pid = std::stoi(entry);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (holds[i]) {
        walk.holders[i].push_back({pid, command_of(proc, pid), false});
      }
    }
  }
  // /proc/locks is one small file: read whole, within the scope.
  const std::string locks = small_file(join(proc, "locks"), 1 << 22);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!targets[i].known) {
      continue;
    }
    auto &holders = walk.holders[i];
    for (const pid_t pid : lock_holders(locks, targets[i].files)) {
      if (scope.pid && pid != *scope.pid) {
        continue;
      }
      if (struct stat process{};
          scope.owner &&
          (::stat(join(proc, std::to_string(pid)).c_str(), &process) != 0 ||
           process.st_uid != *scope.owner)) {
        continue;
      }
      auto at = std::find_if(holders.begin(), holders.end(),
                             [pid](const Holder &h) { return h.pid == pid; });
      if (at == holders.end()) {
        holders.push_back({pid, command_of(proc, pid), false});
        holders.back().flock = true;
      } else {
        at->flock = true;
      }
    }
    std::sort(holders.begin(), holders.end(),
              [](const Holder &a, const Holder &b) { return a.pid < b.pid; });
  }
  return walk;
}

std::string command_of(const std::string &proc, pid_t pid) {
  std::string text =
      small_file(join(join(proc, std::to_string(pid)), "comm"), 4096);
  text.erase(std::min(text.find('\n'), text.size()));
  return text;
}

bool is_console(const std::string &name, const std::string &root) {
  for (const std::string &word :
       words(small_file(root + "/sys/class/tty/console/active"))) {
    if (word == name) {
      return true;
    }
  }
  // One console a line, its tty name first.
  const std::string consoles = small_file(root + "/proc/consoles");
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
