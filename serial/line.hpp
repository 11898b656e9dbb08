#pragma once

#include "serial/failure.hpp"
#include "serial/fd.hpp"

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace serial {

// An open serial line at 115200 baud, 8N1, raw, no flow control, held for
// exclusive use. Move-only; destroying an open Line closes it and drops the
// result, so callers that report failures call close() themselves.
class Line {
public:
  // Opens the device node at path (relative paths from the working
  // directory) and configures it. Attribute bits not named in line.cpp keep
  // the device's values, and the modem lines are left as the driver has
  // them. The previous attributes are not saved: close() does not restore
  // them. On failure nothing stays open or claimed; the device's attributes
  // may already have been partly changed if the failure came after the
  // first attribute write.
  [[nodiscard]] static std::expected<Line, Failure>
  open(const std::string &path);

  Line(Line &&other) noexcept = default;
  Line &operator=(Line &&other) noexcept;
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;
  ~Line();

  // One write(2) of the whole buffer, resumed if a signal interrupts it
  // before anything was written. Gives the number of bytes written, which
  // may be short.
  [[nodiscard]] std::expected<std::size_t, Failure>
  write(std::span<const std::byte> bytes);

  // Returns once everything written has left the transmitter (tcdrain).
  [[nodiscard]] std::expected<void, Failure> drain();

  // Releases exclusive use and closes the device, then signals and closes
  // the line's pipe. The first failure is the result; the Line is closed
  // afterwards either way. Closing a closed Line does nothing.
  [[nodiscard]] std::expected<void, Failure> close();

  [[nodiscard]] bool is_open() const noexcept { return device_.is_open(); }

private:
  Line(Fd device, Fd signal_read, Fd signal_write) noexcept;

  Fd device_;
  // Kept for waking anything blocked on the line when it closes; the run
  // itself never reads it.
  Fd signal_read_;
  Fd signal_write_;
};

} // namespace serial
