#include "util/output.hpp"

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace mirolet {

int write_text(int fd, std::string_view text, const Stopped &stopped) {
  while (!text.empty()) {
    if (stopped && stopped()) {
      return EINTR;
    }
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int err = errno;
    if (written < 0) {
      if (err == EINTR) {
        continue;
      }
      return err;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

namespace {

// All of text as one number of type T. from_chars takes no blank and, for
// an unsigned type, no sign; what it leaves over or cannot hold fails.
template <typename T> std::optional<T> whole_number(std::string_view text) {
  T value{};
  const char *end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end) {
    return std::nullopt;
  }
  return value;
}

} // namespace

std::optional<StreamId> parse_journal_stream(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  // A second ':' is left in the inode's part, where it fails.
  const auto device = whole_number<dev_t>(text.substr(0, colon));
  const auto inode = whole_number<ino_t>(text.substr(colon + 1));
  if (!device || !inode) {
    return std::nullopt;
  }
  return StreamId{*device, *inode};
}

ErrorStream error_stream(int fd, const char *journal_stream) {
  if (journal_stream == nullptr) {
    return ErrorStream::plain;
  }
  const auto journal = parse_journal_stream(journal_stream);
  struct stat status {};
  // The variable is inherited: a child of the service whose error output
  // someone redirected still has it, naming a stream it no longer writes to.
  if (!journal || ::fstat(fd, &status) != 0 ||
      StreamId{status.st_dev, status.st_ino} != *journal) {
    return ErrorStream::plain;
  }
  return ErrorStream::journal;
}

std::string error_text(std::string_view text, ErrorStream to) {
  if (to == ErrorStream::plain) {
    return std::string{text};
  }
  // journald reads a priority only at the start of each line it stores.
  std::string marked;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length =
        end == std::string_view::npos ? text.size() : end + 1;
    marked += "<3>";
    marked += text.substr(0, length);
    text.remove_prefix(length);
  }
  return marked;
}

} // namespace mirolet
