#pragma once

#include <chrono>
#include <span>
#include <string_view>

// What a finished drain says about the byte, per driver, and how the line
// decides, after the drain, whether the byte has really gone.
namespace serial {

// How far the byte has got once a run reports it sent.
enum class Sent {
  transmitter, // the UART's transmitter is empty: the byte is on the wire
  adapter,     // a USB adapter has taken it; its own UART sends it later
  kernel,      // the kernel has it; nothing says more
};

// One driver, by the name sysfs gives it (/sys/class/tty/NAME/device/driver,
// or the driver of the device above it), and what "sent" means on it.
struct DriverDelivery {
  std::string_view driver;
  Sent sent;
  // The driver's own drain is all the evidence there is, or all that is
  // needed, so the line asks nothing after it: ftdi_sio's drain polls the
  // adapter's own TEMT until it is set (while its TIOCSERGETLSR answer is
  // only the status byte of the last packet the adapter sent, which may be
  // stale, and which QEMU's model never fills in), and the adapters that
  // only know the USB transfer answer nothing more. Everything else is
  // asked TIOCSERGETLSR, in case it is a UART whose drain gave up.
  bool drain_is_final;
  // Why, for a reader of the table.
  std::string_view how;
};

// Every driver whose meaning of "sent" is known, most common first.
[[nodiscard]] std::span<const DriverDelivery> delivery_table();

// The table's entry for driver (as tty_driver() in ports.hpp gives it). A
// driver the table does not know, and a tty without a device (a
// pseudo-terminal: ""), gets an entry of its own: Sent::kernel, and asked
// all the same.
[[nodiscard]] const DriverDelivery &delivery_of(std::string_view driver);

// What "sent" means on a line driven by driver: delivery_of(driver).sent.
[[nodiscard]] Sent delivery_level(std::string_view driver);

// "left the transmitter", "accepted by the adapter", "handed to the kernel".
[[nodiscard]] std::string_view describe(Sent sent);

// One answer to TIOCSERGETLSR: the errno of the ioctl (0 when it answered)
// and, when it answered, whether TIOCSER_TEMT was set.
struct LsrAnswer {
  int error = 0;
  bool transmitter_empty = false;
};

// What to do after asking.
enum class Decision {
  done,        // the transmitter is empty
  wait,        // not yet: ask again shortly
  timed_out,   // not empty, and no time is left to wait for it
  cannot_tell, // the driver cannot say: the drain is all there is
};

// The decision after a drain that returned, for a line whose driver's
// meaning of "sent" is level, given one answer to TIOCSERGETLSR and the
// time left before the run's bound. An answer is believed whatever the
// table says of the driver (every driver that answers reads the UART's own
// status). A driver that does not know the request (ENOTTY, EINVAL) cannot
// tell. Any other error cannot tell either, unless the driver's table entry
// says its transmitter is known: then the question stands until the bound,
// and a transmitter never confirmed empty times out. EINTR is the caller's
// to handle before asking here.
[[nodiscard]] Decision judge(Sent level, const LsrAnswer &answer,
                             std::chrono::nanoseconds left);

} // namespace serial
