#include "host/device_names.hpp"

#include "host/holders.hpp"
#include "util/fd.hpp"
#include "util/paths.hpp"

#include <algorithm>
#include <array>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace serial {
namespace {

void add_once(std::vector<std::string> &names, std::string name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    names.push_back(std::move(name));
  }
}

// A name under /dev as udev or sysfs gave it, or "" for one that could
// lead elsewhere: empty, absolute, or with a "." or ".." component.
std::string under_dev(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != name.npos) {
    return {};
  }
  for (std::size_t at = 0; at <= name.size();) {
    const auto end = std::min(name.find('/', at), name.size());
    const std::string_view part = name.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") {
      return {};
    }
    at = end + 1;
  }
  return "/dev/" + std::string{name};
}

// The kernel name, from the last component of the sysfs link; sysfs writes
// a '/' in a device name as '!'.
std::string link_name(const std::string &link) {
  std::string name = link_target_name(link);
  std::replace(name.begin(), name.end(), '!', '/');
  return name;
}

// The components of path, last first, as the walk takes them from the back.
void push_parts(std::vector<std::string> &todo, std::string_view path) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= path.size();) {
    const auto end = std::min(path.find('/', at), path.size());
    parts.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

// Each entry directly under places.dev that is the device's node or a link
// to it. One directory read; only links and character nodes are looked at.
void add_top_level(std::vector<std::string> &names, dev_t device,
                   const LockPlaces &places) {
  DIR *stream = ::opendir(places.dev.c_str());
  if (stream == nullptr) {
    return;
  }
  const Lookup lookup{places};
  while (const dirent *entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." ||
        (entry->d_type != DT_LNK && entry->d_type != DT_CHR &&
         entry->d_type != DT_UNKNOWN)) {
      continue;
    }
    const std::string path = join(places.dev, name);
    if (link_target(path).starts_with("/proc/")) {
      continue;
    }
    if (lookup.leads_to(path, device)) {
      add_once(names, "/dev/" + name);
    }
  }
  ::closedir(stream);
}

} // namespace

Lookup::Lookup(const LockPlaces &places) : proc_(places.proc) {
  const std::string table =
      small_file(join(places.proc, "self/mountinfo"), 1 << 22);
  have_table_ = !table.empty();
  for (const Mount &mount : parse_mountinfo(table)) {
    // The root one is the machine's own, whatever its type (an overlay in
    // a container, NFS on a diskless board).
    mounts_.emplace_back(mount.id, mount.point == "/" ||
                                       kernel_local_file_system(mount.type));
  }
  // The process's root through /proc where it can be had, which an
  // emulator that maps "/" to a sysroot of its own (qemu-user -L) passes on
  // as it is; "/" itself otherwise. Either opens without asking any file
  // system anything.
  Fd root{::open("/proc/self/root", O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (!root.is_open()) {
    root = Fd{::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
  }
  directories_.push_back({"", std::move(root), {}, false});
}

bool Lookup::may_look(int fd) const {
  if (!have_table_) {
    return true;
  }
  const auto seen = parse_fdinfo(
      small_file(join(join(proc_, "self/fdinfo"), std::to_string(fd)), 4096));
  if (!seen) {
    return false;
  }
  const auto mount =
      std::find_if(mounts_.begin(), mounts_.end(),
                   [&seen](const auto &m) { return m.first == seen->mount; });
  return mount != mounts_.end() && mount->second;
}

Fd Lookup::open_step(const Directory &dir, const std::string &name) const {
  Fd fd{::openat(dir.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  if (!fd.is_open() || !may_look(fd.get())) {
    return {};
  }
  return fd;
}

bool Lookup::may_hold(Directory &dir, const std::string &name) const {
  if (!dir.listed) {
    dir.listed = true;
    // Read through the descriptor held: "." of it is the same directory,
    // which a rename or a new mount at its path cannot change.
    const int readable =
        ::openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable >= 0) {
      if (DIR *stream = ::fdopendir(readable)) {
        dir.names.emplace();
        while (const dirent *entry = ::readdir(stream)) {
          dir.names->emplace_back(entry->d_name);
        }
        ::closedir(stream);
        std::sort(dir.names->begin(), dir.names->end());
      } else {
        ::close(readable);
      }
    }
  }
  return !dir.names ||
         std::binary_search(dir.names->begin(), dir.names->end(), name);
}

bool Lookup::leads_to(const std::string &path, dev_t device) const {
  if (!path.starts_with('/') || !directories_[0].fd.is_open()) {
    return false;
  }
  std::vector<std::string> todo;
  push_parts(todo, path);
  // The directories the walk stands in, the root first, as indexes into
  // directories_.
  std::vector<std::size_t> at{0};
  int links = 0;
  for (int steps = 0; !todo.empty(); ++steps) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (steps > 64) {
      return false;
    }
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      if (at.size() > 1) {
        at.pop_back();
      }
      continue;
    }
    const std::string next = directories_[at.back()].path + "/" + part;
    const auto known =
        std::find_if(directories_.begin(), directories_.end(),
                     [&next](const Directory &d) { return d.path == next; });
    if (!todo.empty() && known != directories_.end()) {
      at.push_back(static_cast<std::size_t>(known - directories_.begin()));
      continue;
    }
    if (!may_hold(directories_[at.back()], part)) {
      return false;
    }
    Fd fd = open_step(directories_[at.back()], part);
    struct stat status {};
    if (!fd.is_open() || ::fstat(fd.get(), &status) != 0) {
      return false;
    }
    if (S_ISLNK(status.st_mode)) {
      std::array<char, 4096> target{};
      const ssize_t length =
          ::readlinkat(fd.get(), "", target.data(), target.size());
      if (length <= 0 || static_cast<std::size_t>(length) == target.size() ||
          ++links > 8) {
        return false;
      }
      const std::string_view text{target.data(),
                                  static_cast<std::size_t>(length)};
      if (text.starts_with('/')) {
        at.resize(1);
      }
      push_parts(todo, text);
      continue;
    }
    if (todo.empty()) {
      return S_ISCHR(status.st_mode) && status.st_rdev == device;
    }
    if (!S_ISDIR(status.st_mode)) {
      return false;
    }
    directories_.push_back({next, std::move(fd), {}, false});
    at.push_back(directories_.size() - 1);
  }
  return false; // a directory, or the root
}

std::string kernel_name(dev_t device, const LockPlaces &places) {
  const std::string name =
      link_name(join(places.sys_dev_char, device_number_text(device)));
  return under_dev(name).empty() ? std::string{} : name;
}

std::vector<std::string> device_names(dev_t device, const LockPlaces &places) {
  const std::string number = device_number_text(device);
  std::vector<std::string> names;
  if (const std::string name = kernel_name(device, places); !name.empty()) {
    add_once(names, "/dev/" + name);
  }
  // Its symlinks come first: a record far larger than any real one is not
  // read to its end, and a FIFO put there is not waited on.
  const std::string record = small_file(join(places.udev_data, "c" + number));
  std::size_t at = 0;
  while (at < record.size()) {
    const auto end = std::min(record.find('\n', at), record.size());
    const std::string_view line = std::string_view{record}.substr(at, end - at);
    if (line.starts_with("S:")) {
      if (const std::string link = under_dev(line.substr(2)); !link.empty()) {
        add_once(names, link);
      }
    }
    at = end + 1;
  }
  add_top_level(names, device, places);
  return names;
}

std::vector<UartAlias> uart_aliases(const LockPlaces &places) {
  std::vector<UartAlias> aliases;
  for (const char *alias : {"serial0", "serial1"}) {
    // By the number it leads to, as every other name: a link, or a node
    // of its own in a container's /dev, tells the same.
    struct stat status {};
    if (::stat(join(places.dev, alias).c_str(), &status) == 0 &&
        S_ISCHR(status.st_mode)) {
      aliases.push_back({std::string{"/dev/"} + alias, status.st_rdev,
                         kernel_name(status.st_rdev, places)});
    }
  }
  return aliases;
}

} // namespace serial
