#pragma once

#include <functional>
#include <string_view>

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

} // namespace mirolet
