/*
 * Path helpers whose file system lookups report failure only as an empty result.
 */
#include "serial/paths.hpp"

#include <array>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <string_view>

namespace serial {

// An empty dir gives "/name", a path from the root.
std::string join(const std::string &dir, const std::string &name) {
  return dir.ends_with('/') ? dir + name : dir + '/' + name;
}

// Names keep readdir's order, unsorted; a directory that cannot be opened looks like an empty one.
std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  DIR *stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    return names;
  }
  while (const dirent *entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(stream);
  return names;
}

std::string resolved(const std::string &path) {
  std::array<char, PATH_MAX> buffer{};
  // Fails unless the whole path exists; realpath may write up to PATH_MAX bytes.
  if (::realpath(path.c_str(), buffer.data()) == nullptr) {
    return {};
  }
  return buffer.data();
}

} // namespace serial
