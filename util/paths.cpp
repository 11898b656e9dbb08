/*
 * Wraps POSIX directory, link and file calls and returns their results as owned strings, with no
 * state kept between calls. Failure is not reported apart: an unreadable file and an empty one
 * both give an empty string, and errno is not passed on.
 */
#include "util/paths.hpp"

#include "util/fd.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace serial {

// An empty dir counts as having no slash, so "" and "dev" give "/dev".
std::string join(const std::string &dir, const std::string &name) {
  return dir.ends_with('/') ? dir + name : dir + '/' + name;
}

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  DIR *stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    return names;
  }
  while (const dirent *entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      // Copied here because the view points into the entry, which the next readdir may overwrite.
      names.emplace_back(name);
    }
  }
  ::closedir(stream);
  return names;
}

std::string resolved(const std::string &path) {
  std::array<char, PATH_MAX> buffer{};
  if (::realpath(path.c_str(), buffer.data()) == nullptr) {
    return {};
  }
  return buffer.data();
}

std::string small_file(const std::string &path, std::size_t limit) {
  const Fd fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  std::string text;
  if (!fd.is_open()) {
    return text;
  }
  std::array<char, 4096> buffer{};
  while (text.size() < limit) {
    // Asks for no more than is still wanted: with a limit of 5000, at most 4096 bytes and then 904
    // after a full first read.
    const ssize_t got = ::read(fd.get(), buffer.data(),
                               std::min(buffer.size(), limit - text.size()));
    if (got <= 0) {
      break;
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return text;
}

std::string link_target(const std::string &path) {
  std::array<char, PATH_MAX> target{};
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  // readlink cuts a long target without an error, so a completely filled buffer counts as failure.
  if (length <= 0 || static_cast<std::size_t>(length) == target.size()) {
    return {};
  }
  // Built from the length, as readlink writes no terminating null.
  return {target.data(), static_cast<std::size_t>(length)};
}

std::string link_target_name(const std::string &path) {
  const std::string target = link_target(path);
  // Without a '/', rfind gives npos and adding 1 wraps to 0, which keeps the whole target.
  return target.substr(std::min(target.rfind('/') + 1, target.size()));
}

std::string device_number_text(dev_t number) {
  return std::to_string(major(number)) + ":" + std::to_string(minor(number));
}

std::string root_prefix(const std::string &root) {
  return root.ends_with('/') ? root.substr(0, root.size() - 1) : root;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto start = text.find_first_not_of(" \t\n", at);
    if (start == std::string_view::npos) {
      break;
    }
    // A last word with no separator after it gives npos, brought down to the text's end.
    const auto end = std::min(text.find_first_of(" \t\n", start), text.size());
    found.emplace_back(text.substr(start, end - start));
    at = end;
  }
  return found;
}

} // namespace serial
