#pragma once

#include <string_view>

// What "sent" can mean on a line, by the name of the driver behind it: how
// far the byte has provably gone when the run reports it sent.
namespace serial {

enum class Delivery {
  transmitter, // the UART (or the adapter's UART) says its transmitter is
               // empty: the byte has left on the wire
  adapter,     // a USB adapter has taken the byte; when it leaves its own
               // transmitter is not reported
  kernel,      // the kernel has taken the byte; nothing further is known
               // (a pseudo-terminal, a driver not known here)
};

// The level for the driver name sysfs gives (ports.hpp's Port::driver, or
// "pty" for a pseudo-terminal).
[[nodiscard]] Delivery delivery_level(std::string_view driver);

// A stable one-word name for the level: "transmitter", "adapter", "kernel".
[[nodiscard]] std::string_view delivery_name(Delivery level);

} // namespace serial
