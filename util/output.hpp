#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// How the run's own text reaches its standard output and error.
namespace mirolet {

// Asked before every write: true once the run must write nothing more, as
// after a termination signal, so that a reader that stalls (a terminal
// stopped with Ctrl-S, a pipe nobody reads) cannot hold the run.
using Stopped = std::function<bool()>;

// Writes all of text to fd with as few write requests as the file allows:
// one for a line to a pipe or terminal, so that it never interleaves with
// another writer's. After a short write or a signal the rest is written
// unless stopped() says so. Gives 0, or the errno of the write that failed
// (EINTR when stopped() ended it). A pipe without a reader raises SIGPIPE
// as the process has it set up.
[[nodiscard]] int write_text(int fd, std::string_view text,
                             const Stopped &stopped = {});

// One open file as fstat(2) tells it from every other: its device and inode.
struct StreamId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const StreamId &) const = default;
};

// The stream that $JOURNAL_STREAM names, from its "DEV:INO" (systemd.exec(5)):
// two runs of decimal digits with one ':' between them, each fitting its
// type. Anything else (empty, a sign, a blank, "0x", trailing text, a value
// too large) names no stream: nothing.
[[nodiscard]] std::optional<StreamId>
parse_journal_stream(std::string_view text);

// What standard error is, as far as the form of its lines goes.
enum class ErrorStream { plain, journal };

// journal when fd is the very stream that journal_stream, the value of
// $JOURNAL_STREAM (null when it is unset), names: same device and inode.
// plain otherwise, also when fd cannot be looked at. The run asks once, for
// descriptor 2, and hands the answer to whatever writes there.
[[nodiscard]] ErrorStream error_stream(int fd, const char *journal_stream);

// text as it goes to standard error: for the journal, every line begun
// with "<3>", journald's mark of priority err (sd-daemon(3)), which it
// strips before it stores the line; for anything else, text unchanged.
// A last line without its newline counts as a line.
[[nodiscard]] std::string error_text(std::string_view text, ErrorStream to);

} // namespace mirolet
