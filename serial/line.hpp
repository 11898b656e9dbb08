#pragma once

#include "serial/failure.hpp"
#include "serial/uucp_lock.hpp"
#include "util/fd.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace serial {

// Asked each time a signal cuts a blocking call short: nothing to resume
// the call, or the cause to fail it with. An empty one always resumes.
using Interrupted = std::function<std::optional<Cause>()>;

// How a drain ended, as far as the driver lets anyone know.
enum class Drained {
  done,        // the transmitter is empty: the bytes are on the wire
  timed_out,   // the transmitter still held a byte when time ran out
  cannot_tell, // the driver's drain returned; it reports nothing more
};

// An open serial line at 115200 baud, 8N1, raw, no flow control, held for
// exclusive use. Move-only; destroying an open Line closes it and drops the
// result, so callers that report failures call close() themselves.
class Line {
public:
  // Opens the device node at path (relative paths from the working
  // directory), claims it and configures it. What can run out (the line's
  // pipe) is set up first, so that a lack of descriptors fails the open
  // "Invalid serial port: error opening signaling pipe: ..." before the
  // device is touched. Then the UUCP lock files under every name of the
  // device (uucp_lock.hpp, with places saying where to look): one that
  // counts makes the open fail "Serial port busy" before the device is
  // even opened, and otherwise this process's own files are made, held
  // until close(). stop() is asked before and right after open(2): once it
  // says so, the open fails with nothing after open(2) done to the device
  // (no flock, no TIOCEXCL, no attribute written). The caller's own
  // controlling terminal and a pseudo-terminal master are refused "Invalid
  // serial port" before anything on them changes. The claim on the open
  // device comes next, before any attribute is read or written: an
  // flock(LOCK_EX) that the serial programs people use honour (picocom,
  // tio, pyserial, libserialport), a refusal if another opener already
  // holds the line with TIOCEXCL (which root could otherwise open past),
  // then TIOCEXCL. Either holder makes the open fail "Serial port busy"
  // with the line's settings untouched. Attribute bits not named in
  // line.cpp keep the device's values, and the modem lines are left as the
  // driver has them. The previous attributes are not saved: close() does
  // not restore them. On failure nothing stays open, locked or claimed by
  // this call, another holder's claim is left in place, and the device's
  // attributes may already have been partly changed if the failure came
  // after the first attribute write. The lock files this call made are
  // removed again on every failure.
  [[nodiscard]] static std::expected<Line, Failure>
  open(const std::string &path, const LockPlaces &places = {},
       const std::function<bool()> &stop = {});

  Line(Line &&other) noexcept;
  Line &operator=(Line &&other) noexcept;
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;
  ~Line();

  // One write of the whole buffer, which may be short. interrupted() is
  // asked before the bytes go and after every signal while the line cannot
  // take them; once it gives a cause, nothing is written. Every signal is
  // held off from that last question until write(2) has returned, so a
  // termination that arrives before the write is always seen before it;
  // the write itself never blocks, the wait for room does, with the
  // caller's signal mask. The caller's mask is as it was on return.
  [[nodiscard]] std::expected<std::size_t, Failure>
  write(std::span<const std::byte> bytes, const Interrupted &interrupted = {});

  // Waits until everything written has gone as far as the driver can tell:
  // the kernel's tcdrain, resumed after a signal as long as interrupted()
  // says so; then, unless the driver's drain is final (delivery.hpp: the
  // driver is found through sysfs by the device's number), until the
  // transmitter's state (TIOCSERGETLSR) says empty, asking every 2 ms up to
  // `until`. Needed because serial-core's drain gives up silently after
  // about twice the FIFO's timeout and still returns success. Gives
  // Drained::done once the transmitter is known empty (ftdi_sio's drain
  // knows it), Drained::cannot_tell where the driver cannot say (a
  // pseudo-terminal, cdc-acm, ch341, pl2303: the drain is all there is),
  // Drained::timed_out if it is still not empty at `until`; a failure if
  // the drain failed or interrupted() ended the wait. Nothing written is
  // discarded.
  [[nodiscard]] std::expected<Drained, Failure>
  drain(const Interrupted &interrupted,
        std::chrono::steady_clock::time_point until);

  // Drops output written but not yet transmitted (TCOFLUSH), so that a
  // native UART's close does not wait for it. Used when giving up; the
  // result is of no use then and is not reported.
  void discard_output() noexcept;

  // Releases the exclusive claim if this Line made it, then closes the
  // device, which drops the lock, removes this process's UUCP lock files,
  // then signals and closes the line's pipe.
  // The driver may hold the close while output drains; a signal cuts that
  // wait short and the descriptor is released all the same, which is not a
  // failure. The first other failure is the result; the Line is closed
  // afterwards either way. Closing a closed Line does nothing.
  [[nodiscard]] std::expected<void, Failure> close();

  [[nodiscard]] bool is_open() const noexcept { return device_.is_open(); }

private:
  Line(Fd device, bool claimed, UucpLock lock) noexcept;

  // After a drain that returned: asks the driver until the transmitter is
  // empty, the driver cannot say, or `until` has passed.
  [[nodiscard]] std::expected<Drained, Failure>
  confirm_sent(const Interrupted &interrupted,
               std::chrono::steady_clock::time_point until);

  Fd device_;
  // Only a claim this Line made is released: clearing another holder's
  // would hand the line to everyone.
  bool claimed_ = false;
  UucpLock lock_;
  // Kept for waking anything blocked on the line when it closes; the run
  // itself never reads it.
  Fd signal_read_;
  Fd signal_write_;
};

// Whether a refused open may succeed later without anyone acting on the
// failure: the line is held by another program, its node is not there yet
// (an adapter still being plugged in) or not yet accessible (udev has not
// yet given it its group).
[[nodiscard]] bool may_clear(const Failure &failure);

// Line::open, tried again at least every 100 ms while the failure may
// clear, until the attempt made at or after `until` has failed or stop()
// says so. The first attempt is always made, so an `until` already past
// tries once. Gives the open line or the last failure; each failed attempt
// leaves nothing open, locked or claimed, as Line::open promises. A signal
// cuts the pause between attempts short, so that stop() is asked at once.
[[nodiscard]] std::expected<Line, Failure>
open_waiting(const std::string &path,
             std::chrono::steady_clock::time_point until,
             const std::function<bool()> &stop);

} // namespace serial
