#include "serial/device_names.hpp"

#include "serial/fd.hpp"
#include "serial/holders.hpp"
#include "serial/paths.hpp"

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
  std::array<char, 4096> target{};
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) == target.size()) {
    return {};
  }
  std::string name{target.data(), static_cast<std::size_t>(length)};
  name.erase(0, name.find_last_of('/') + 1);
  std::replace(name.begin(), name.end(), '!', '/');
  return name;
}

// The first bytes of a udev database file: its symlinks come first, and a
// record far larger than any real one is not read to its end.
std::string head_of(const std::string &path) {
  const Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  std::string text;
  if (!fd.is_open()) {
    return text;
  }
  std::array<char, 4096> buffer{};
  for (ssize_t got = 0;
       text.size() < 65536 &&
       (got = ::read(fd.get(), buffer.data(), buffer.size())) > 0;) {
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return text;
}

std::string number_of(dev_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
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

Lookup::Lookup(const LockPlaces &places) {
  for (const Mount &mount : parse_mountinfo(
           small_file(join(places.proc, "self/mountinfo"), 1 << 22))) {
    points_.emplace_back(mount.point, kernel_local_file_system(mount.type));
  }
}

bool Lookup::may_look(const std::string &path) const {
  // The deepest mount at or above path is the file system a lookup of it
  // asks. The root one is the machine's own, whatever its type (an
  // overlay in a container, NFS on a diskless board).
  std::size_t deepest = 0;
  bool may = true;
  for (const auto &[point, local] : points_) {
    const bool covers =
        point == "/" ||
        (path.starts_with(point) &&
         (path.size() == point.size() || path[point.size()] == '/'));
    if (covers && point.size() >= deepest) {
      deepest = point.size();
      may = point == "/" || local;
    }
  }
  return may;
}

bool Lookup::leads_to(const std::string &path, dev_t device) const {
  if (!path.starts_with('/')) {
    return false;
  }
  std::vector<std::string> todo;
  push_parts(todo, path);
  std::string at; // where the walk stands: "" is the root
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
      at.erase(std::min(at.rfind('/'), at.size()));
      continue;
    }
    const std::string next = at + "/" + part;
    struct stat status {};
    if (!may_look(next) || ::lstat(next.c_str(), &status) != 0) {
      return false;
    }
    if (S_ISLNK(status.st_mode)) {
      const std::string target = link_target(next);
      if (target.empty() || ++links > 8) {
        return false;
      }
      if (target.starts_with('/')) {
        at.clear();
      }
      push_parts(todo, target);
      continue;
    }
    if (todo.empty()) {
      return S_ISCHR(status.st_mode) && status.st_rdev == device;
    }
    if (!S_ISDIR(status.st_mode)) {
      return false;
    }
    at = next;
  }
  return false; // a directory, or the root
}

std::string kernel_name(dev_t device, const LockPlaces &places) {
  const std::string name =
      link_name(join(places.sys_dev_char, number_of(device)));
  return under_dev(name).empty() ? std::string{} : name;
}

std::vector<std::string> device_names(dev_t device, const LockPlaces &places) {
  const std::string number = number_of(device);
  std::vector<std::string> names;
  if (const std::string name = kernel_name(device, places); !name.empty()) {
    add_once(names, "/dev/" + name);
  }
  const std::string record = head_of(join(places.udev_data, "c" + number));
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
