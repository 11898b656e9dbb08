#include "serial/uucp_lock.hpp"

#include "host/access.hpp"
#include "host/device_names.hpp"
#include "host/holders.hpp"
#include "host/processes.hpp"
#include "util/fd.hpp"
#include "util/paths.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace serial {
namespace {

constexpr std::string_view dev_prefix = "/dev/";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Each lock directory once, in the order given.
std::vector<std::string> distinct_dirs(const std::vector<std::string> &dirs) {
  std::vector<std::string> kept;
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (const std::string &dir : dirs) {
    struct stat status {};
    if (::stat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      continue;
    }
    const std::pair identity{status.st_dev, status.st_ino};
    if (std::find(seen.begin(), seen.end(), identity) == seen.end()) {
      seen.push_back(identity);
      kept.push_back(dir);
    }
  }
  return kept;
}

void add_once(std::vector<std::string> &names, std::string name) {
  if (!name.empty() &&
      std::find(names.begin(), names.end(), name) == names.end()) {
    names.push_back(std::move(name));
  }
}

std::string hdb_text(pid_t pid) {
  std::array<char, 16> text{};
  const int length =
      std::snprintf(text.data(), text.size(), "%10d\n", static_cast<int>(pid));
  return {text.data(), static_cast<std::size_t>(length)};
}

FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) {
    return FileType::regular;
  }
  if (S_ISFIFO(mode)) {
    return FileType::fifo;
  }
  if (S_ISDIR(mode)) {
    return FileType::directory;
  }
  return S_ISLNK(mode) ? FileType::symlink : FileType::other;
}

// A lock file as found: its metadata and, if it could be read, its first
// bytes. Never blocks: a FIFO or device node put there by a stranger is
// looked at, not opened for what it leads to.
struct Found {
  struct stat status {};
  std::optional<std::string> contents;
};

std::optional<Found> find_file(const std::string &path) {
  Found found;
  if (::lstat(path.c_str(), &found.status) != 0) {
    return std::nullopt;
  }
  if (!S_ISREG(found.status.st_mode)) {
    return found;
  }
  const Fd fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW |
                                       O_NOCTTY | O_CLOEXEC)};
  if (!fd.is_open()) {
    return found; // unreadable (mode 0600 of another user), or just gone
  }
  // What was opened is what is judged, should the name have been swapped.
  if (::fstat(fd.get(), &found.status) != 0 || !S_ISREG(found.status.st_mode)) {
    return found;
  }
  std::array<char, 128> buffer{};
  const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
  if (got >= 0) {
    found.contents = std::string{buffer.data(), static_cast<std::size_t>(got)};
  }
  return found;
}

Named named_by(const std::optional<std::string> &contents,
               std::optional<pid_t> &pid) {
  if (!contents) {
    return Named::unreadable;
  }
  pid = parse_lock_pid(*contents);
  if (!pid) {
    return Named::nothing;
  }
  if (*pid == 1) {
    return Named::pid_1;
  }
  if (*pid == ::getpid()) {
    return Named::this_run;
  }
  // A process that may not be signalled (EPERM) is alive all the same.
  return ::kill(*pid, 0) == 0 || errno == EPERM ? Named::alive : Named::dead;
}

// The device a lock file's writer is judged against: who may use it.
class Device {
public:
  Device(const std::string &node, const LockPlaces &places)
      : node_(node), places_(places) {
    known_ = ::stat(node.c_str(), &status_) == 0;
    if (known_) {
      acl_ = access_acl(node);
    }
  }

  [[nodiscard]] bool known() const { return known_; }
  [[nodiscard]] gid_t group() const { return status_.st_gid; }

  Writer standing(const struct stat &file) {
    if (file.st_uid == 0) {
      return Writer::root;
    }
    if (!known_) {
      return Writer::stranger;
    }
    constexpr mode_t all_rw = S_IROTH | S_IWOTH;
    if ((status_.st_mode & all_rw) == all_rw) {
      return Writer::anyone;
    }
    if (file.st_uid == status_.st_uid) {
      return Writer::device_owner;
    }
    // A file only gets a group its owner is in (or root gives it).
    if (file.st_gid == status_.st_gid || acl_group_grants(file.st_gid)) {
      return Writer::device_group;
    }
    if (is_member(file.st_uid, status_.st_gid)) {
      return Writer::group_member;
    }
    if (acl_user_grants(file.st_uid)) {
      return Writer::acl_user;
    }
    return holds_device(file.st_uid) ? Writer::holder : Writer::stranger;
  }

  // Whether a group-writable file's group may use the line anyway.
  [[nodiscard]] bool group_may_use(gid_t gid) const {
    return gid == 0 ||
           (known_ && (gid == status_.st_gid || acl_group_grants(gid)));
  }

  // What the live process pid tells of the file whose owner is given: whose
  // it is, whether its groups may use the line, whether it holds the line.
  void judge_runner(pid_t pid, uid_t owner, LockFacts &facts) {
    const auto runner = credentials(places_.proc, pid);
    if (!runner) {
      return;
    }
    facts.runner = runner->uid == owner ? Runner::owner : Runner::other;
    if (known_) {
      facts.runner_groups_grant =
          runner->gid == status_.st_gid || acl_group_grants(runner->gid) ||
          std::any_of(runner->groups.begin(), runner->groups.end(),
                      [this](gid_t gid) {
                        return gid == status_.st_gid || acl_group_grants(gid);
                      });
    }
    if (facts.runner == Runner::other) {
      // That one process's descriptors only.
      const Walk walk = walk_holders({node_}, places_.proc,
                                     {.owner = std::nullopt, .pid = pid});
      facts.runner_holds = !walk.holders.front().empty();
    }
  }

private:
  // Whether the node's ACL gives read and write, as its mask lets it, to
  // the entry of that tag and id.
  [[nodiscard]] bool acl_grants(AclEntry::Tag tag, unsigned id) const {
    unsigned mask = 7;
    for (const AclEntry &entry : acl_) {
      if (entry.tag == AclEntry::Tag::mask) {
        mask = entry.perm;
      }
    }
    constexpr unsigned read_write = 6;
    return std::any_of(acl_.begin(), acl_.end(), [&](const AclEntry &e) {
      return e.tag == tag && e.id == id &&
             (e.perm & mask & read_write) == read_write;
    });
  }
  [[nodiscard]] bool acl_user_grants(uid_t uid) const {
    return acl_grants(AclEntry::Tag::user, uid);
  }
  [[nodiscard]] bool acl_group_grants(gid_t gid) const {
    return acl_grants(AclEntry::Tag::group, gid);
  }

  // A member known only to a directory service is not listed; its files
  // carry the group all the same, or its live process shows the group
  // (judge_runner).
  [[nodiscard]] bool is_member(uid_t uid, gid_t gid) const {
    return listed_in(uid, gid, places_.passwd, places_.group);
  }

  // Looked up only when nothing else answers, as it walks /proc: only the
  // processes of that user, whose count and descriptors are that user's
  // to choose, so the walk is bounded (holders.hpp) and one cut short
  // makes no holder. Each user is asked about once.
  bool holds_device(uid_t uid) {
    const auto known =
        std::find_if(holding_.begin(), holding_.end(),
                     [uid](const auto &h) { return h.first == uid; });
    if (known != holding_.end()) {
      return known->second;
    }
    const Walk walk = walk_holders({node_}, places_.proc,
                                   {.owner = uid, .pid = std::nullopt});
    holding_.emplace_back(uid, !walk.holders.front().empty());
    return holding_.back().second;
  }

  std::string node_;
  const LockPlaces &places_;
  bool known_ = false;
  struct stat status_ {};
  std::vector<AclEntry> acl_;
  std::vector<std::pair<uid_t, bool>> holding_;
};

std::optional<LockFile> judge_file(const std::string &path, Device &device) {
  const auto found = find_file(path);
  if (!found) {
    return std::nullopt;
  }
  const struct stat &status = found->status;
  LockFile file{path, {}, std::nullopt, status.st_uid, {}};
  LockFacts facts;
  facts.type = type_of(status.st_mode);
  // What is no file is junk whoever put it there: its writer is not looked
  // for, which could mean a walk through every process's descriptors.
  if (facts.type == FileType::regular) {
    facts.writer = device.standing(status);
    facts.rewritable = (status.st_mode & S_IWOTH) != 0 ||
                       ((status.st_mode & S_IWGRP) != 0 &&
                        !device.group_may_use(status.st_gid));
    facts.other_links = status.st_nlink > 1;
    facts.named = named_by(found->contents, file.pid);
    if (facts.named == Named::alive) {
      device.judge_runner(*file.pid, status.st_uid, facts);
    }
  }
  file.judgement = judge(facts);
  return file;
}

// A file under a temporary name in a lock directory, removed when this
// goes, whichever way the lock-taking ends (an exception included).
class Temporary {
public:
  explicit Temporary(std::string path) noexcept : path_(std::move(path)) {}
  Temporary(Temporary &&other) noexcept
      : path_(std::exchange(other.path_, {})) {}
  Temporary &operator=(Temporary &&) = delete;
  Temporary(const Temporary &) = delete;
  Temporary &operator=(const Temporary &) = delete;
  ~Temporary() { remove(); }

  [[nodiscard]] const std::string &path() const noexcept { return path_; }

  // Removes the name now; a name already renamed away is simply gone.
  void remove() noexcept {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
      path_.clear();
    }
  }

private:
  std::string path_;
};

// SIGXFSZ ignored while this lives, then as it was. A write past the file
// size limit (ulimit -f) raises it, and its default action would end the
// run with the line half claimed; ignored, the write fails EFBIG instead.
class FileSizeSignalIgnored {
public:
  FileSizeSignalIgnored() noexcept {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ignored_ = ::sigaction(SIGXFSZ, &ignore, &before_) == 0;
  }
  FileSizeSignalIgnored(const FileSizeSignalIgnored &) = delete;
  FileSizeSignalIgnored &operator=(const FileSizeSignalIgnored &) = delete;
  ~FileSizeSignalIgnored() {
    if (ignored_) {
      (void)::sigaction(SIGXFSZ, &before_, nullptr);
    }
  }

private:
  struct sigaction before_ {};
  bool ignored_ = false;
};

// This process's own file, whole, under a temporary name in dir: readable
// by all, as other programs must read whose it is, and with the device's
// group where this process may give it, so that it counts for every other
// run. Nothing if dir cannot take it (read-only, full, missing, or the file
// size limit too small for it); then no temporary file is left either.
std::optional<Temporary> write_temporary(const std::string &dir,
                                         const Device &device) {
  std::string name = join(dir, "LTMP.mirolet.XXXXXX");
  const int raw = ::mkostemp(name.data(), O_CLOEXEC);
  if (raw < 0) {
    return std::nullopt;
  }
  Temporary temporary{std::move(name)};
  Fd fd{raw};
  if (device.known()) {
    (void)::fchown(fd.get(), static_cast<uid_t>(-1), device.group());
  }
  const std::string text = hdb_text(::getpid());
  if (::fchmod(fd.get(), 0644) != 0) {
    return std::nullopt;
  }
  ssize_t written = -1;
  {
    const FileSizeSignalIgnored quiet;
    written = ::write(fd.get(), text.data(), text.size());
  }
  if (written != static_cast<ssize_t>(text.size()) || fd.close() != 0) {
    return std::nullopt;
  }
  return temporary;
}

// Whether the first step of a path under /dev that is neither empty nor
// "." is an entry of /dev (sorted), or ".." out of it.
bool first_step_in(std::string_view path, const std::vector<std::string> &dev) {
  for (std::size_t at = 0; at <= path.size();) {
    const auto end = std::min(path.find('/', at), path.size());
    const std::string_view step = path.substr(at, end - at);
    if (!step.empty() && step != ".") {
      return step == ".." ||
             std::binary_search(dev.begin(), dev.end(), std::string{step});
    }
    at = end + 1;
  }
  return false;
}

// The names of other lockers' files that lead to the device at node,
// beyond the given ones: another program's spelling of the path is its own
// choice (/dev//ttyX is LCK.._ttyX, /dev/serial/../ttyX is
// LCK..serial_.._ttyX, a link the run never heard of is its own name), so
// each LCK.. file in dirs is read back as lockers make the name, "/dev/"
// and the rest with '_' as '/', and counts as under one of the device's
// names if that path leads to it. Where the reading is ambiguous (a '_'
// inside a by-id link's name) the given names already cover the file. One
// read of each directory and of /dev; a name whose first step is nothing
// in /dev costs no lookup, so a directory full of others' files stays
// cheap to read.
std::vector<std::string> read_back_names(const std::vector<std::string> &dirs,
                                         const std::vector<std::string> &given,
                                         const std::string &node,
                                         const LockPlaces &places) {
  std::vector<std::string> names;
  struct stat status {};
  if (::stat(node.c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) {
    return names;
  }
  std::vector<std::string> in_dev = entries(places.dev);
  std::sort(in_dev.begin(), in_dev.end());
  const Lookup lookup{places};
  for (const std::string &dir : dirs) {
    for (const std::string &file : entries(dir)) {
      if (!file.starts_with("LCK..") || file.size() > 255 ||
          std::find(given.begin(), given.end(), file) != given.end() ||
          std::find(names.begin(), names.end(), file) != names.end()) {
        continue;
      }
      std::string path = file.substr(5);
      std::replace(path.begin(), path.end(), '_', '/');
      if (first_step_in(path, in_dev) &&
          lookup.leads_to(join(places.dev, path), status.st_rdev)) {
        names.push_back(file);
      }
    }
  }
  return names;
}

bool names_this_process(const std::string &path) {
  const auto found = find_file(path);
  return found && found->contents &&
         parse_lock_pid(*found->contents) == ::getpid();
}

enum class Made { created, busy, skipped };

// Puts this process's file under path, given what lies there now.
Made make(const std::string &dir, const std::string &path,
          const std::optional<LockFile> &present, Device &device) {
  if (present && !present->judgement.replace) {
    return Made::skipped;
  }
  auto temporary = write_temporary(dir, device);
  if (!temporary) {
    return Made::skipped;
  }
  int placed = -1;
  if (present) {
    placed = ::rename(temporary->path().c_str(), path.c_str());
  } else {
    placed = ::link(temporary->path().c_str(), path.c_str());
  }
  temporary->remove();
  // Read back: another locker may have put its file there in between.
  if (placed == 0 && names_this_process(path)) {
    return Made::created;
  }
  const auto now = judge_file(path, device);
  return now && now->judgement.verdict == Verdict::counts ? Made::busy
                                                          : Made::skipped;
}

} // namespace

std::string lock_file_name(std::string_view path) {
  if (!path.starts_with(dev_prefix) || path.size() == dev_prefix.size()) {
    return {};
  }
  std::string name{path.substr(dev_prefix.size())};
  std::replace(name.begin(), name.end(), '/', '_');
  return "LCK.." + name;
}

std::optional<pid_t> parse_lock_pid(std::string_view contents) {
  std::size_t at = 0;
  while (at < contents.size() && is_blank(contents[at])) {
    ++at;
  }
  std::size_t end = at;
  while (end < contents.size() && contents[end] >= '0' &&
         contents[end] <= '9') {
    ++end;
  }
  if (end > at && end - at <= 10 &&
      (end == contents.size() || is_blank(contents[end]))) {
    const long long number = std::strtoll(
        std::string{contents.substr(at, end - at)}.c_str(), nullptr, 10);
    if (number > 0 && number <= INT32_MAX) {
      return static_cast<pid_t>(number);
    }
    return std::nullopt;
  }
  if (contents.size() == sizeof(std::int32_t)) {
    std::int32_t binary = 0;
    std::memcpy(&binary, contents.data(), sizeof binary);
    if (binary > 0) {
      return static_cast<pid_t>(binary);
    }
  }
  return std::nullopt;
}

std::vector<std::string> lock_file_names(const std::string &path,
                                         const LockPlaces &places) {
  // A path under places.dev as the system names it, "/dev/..." (the tree
  // a listing is given may be a fake one under another root).
  const auto as_named = [&places](const std::string &under) {
    const std::string dev = root_prefix(places.dev);
    return dev != "/dev" && under.starts_with(dev + "/")
               ? "/dev" + under.substr(dev.size())
               : under;
  };
  std::vector<std::string> paths;
  add_once(paths, as_named(path));
  const std::string node = resolved(path);
  if (!node.empty()) {
    add_once(paths, as_named(node));
    if (struct stat status{};
        ::stat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode)) {
      for (const std::string &name : device_names(status.st_rdev, places)) {
        add_once(paths, name);
      }
      // udev makes /dev/char/MAJ:MIN for every device sysfs knows, in no
      // database line, yet a name as good as any: minicom makes
      // LCK..char_MAJ:MIN of it, and LCK..MAJ:MIN when given the bare name
      // in /dev/char. (A pseudo-terminal has none.)
      if (!kernel_name(status.st_rdev, places).empty()) {
        add_once(paths, "/dev/char/" + device_number_text(status.st_rdev));
      }
    }
    for (const std::string kind : {"by-id", "by-path"}) {
      const std::string dir = join(places.links, kind);
      for (const std::string &link : entries(dir)) {
        if (resolved(join(dir, link)) == node) {
          add_once(paths, "/dev/serial/" + kind + "/" + link);
        }
      }
    }
  }
  std::vector<std::string> names;
  for (const std::string &name : paths) {
    add_once(names, lock_file_name(name));
  }
  // minicom names its file after the path as typed, and a name typed in
  // its own directory (cd /dev/serial/by-id; minicom -D usb-...) is only
  // the last component.
  for (const std::string &name : paths) {
    if (name.starts_with(dev_prefix)) {
      add_once(names, "LCK.." + name.substr(name.rfind('/') + 1));
    }
  }
  return names;
}

std::optional<std::string> unwritable_lock_dir(const LockPlaces &places) {
  for (const std::string &dir : places.dirs) {
    if (::access(dir.c_str(), F_OK) == 0 &&
        ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return dir;
    }
  }
  return std::nullopt;
}

std::vector<LockFile> lock_files(const std::vector<std::string> &names,
                                 const std::string &node,
                                 const LockPlaces &places) {
  Device device{node, places};
  const std::vector<std::string> dirs = distinct_dirs(places.dirs);
  std::vector<std::string> all = names;
  for (std::string &name : read_back_names(dirs, names, node, places)) {
    all.push_back(std::move(name));
  }
  std::vector<LockFile> found;
  for (const std::string &dir : dirs) {
    for (const std::string &name : all) {
      if (auto file = judge_file(join(dir, name), device)) {
        if (file->pid && file->judgement.verdict == Verdict::counts) {
          file->command = command_of(places.proc, *file->pid);
        }
        found.push_back(std::move(*file));
      }
    }
  }
  return found;
}

std::expected<UucpLock, Failure> UucpLock::take(const std::string &path,
                                                const LockPlaces &places) {
  const Failure busy{Kind::port_busy, {}};
  const std::vector<std::string> dirs = distinct_dirs(places.dirs);
  const std::vector<std::string> names = lock_file_names(path, places);
  Device device{path, places};
  std::vector<std::optional<LockFile>> present;
  for (const std::string &dir : dirs) {
    for (const std::string &name : names) {
      auto file = judge_file(join(dir, name), device);
      if (file && file->judgement.verdict == Verdict::counts) {
        return std::unexpected(busy);
      }
      present.push_back(std::move(file));
    }
  }
  // Others' spellings are only looked at: this process holds its own
  // names, and another's file is not to be replaced under a name that
  // merely leads here.
  const auto others = read_back_names(dirs, names, path, places);
  for (const std::string &dir : dirs) {
    for (const std::string &name : others) {
      const auto file = judge_file(join(dir, name), device);
      if (file && file->judgement.verdict == Verdict::counts) {
        return std::unexpected(busy);
      }
    }
  }
  // A path that does not resolve names no device to hold.
  if (resolved(path).empty()) {
    return UucpLock{};
  }
  // Under every name, not just the node's: minicom given a by-id link
  // looks for that link's name only.
  UucpLock lock;
  auto at = present.begin();
  for (const std::string &dir : dirs) {
    for (const std::string &name : names) {
      const std::string file = join(dir, name);
      switch (make(dir, file, *at++, device)) {
      case Made::created:
        lock.files_.push_back(file);
        break;
      case Made::busy:
        return std::unexpected(busy); // lock's destructor removes ours
      case Made::skipped:
        break;
      }
    }
  }
  return lock;
}

UucpLock::UucpLock(UucpLock &&other) noexcept
    : files_(std::exchange(other.files_, {})) {}

UucpLock &UucpLock::operator=(UucpLock &&other) noexcept {
  if (this != &other) {
    release();
    files_ = std::exchange(other.files_, {});
  }
  return *this;
}

void UucpLock::release() noexcept {
  for (const std::string &file : files_) {
    // Only while it still names us: a file someone else put there after
    // ours was taken away is theirs.
    if (names_this_process(file)) {
      ::unlink(file.c_str());
    }
  }
  files_.clear();
}

} // namespace serial
