#pragma once

#include <string_view>

// What "sent" can mean on a line, by the name of the driver behind it: how
// far the byte has provably gone when a run reports it sent.
namespace serial {

enum class Sent {
  transmitter, // the UART's transmitter is empty: the byte is on the wire
  adapter,     // a USB adapter has taken it; its own UART sends it later
  kernel,      // the kernel has it; nothing says more
};

// What "sent" means on a line driven by driver (the name sysfs gives it,
// ports.hpp's Port::driver). A driver not known here, and a pseudo-terminal,
// gets Sent::kernel.
[[nodiscard]] Sent delivery_level(std::string_view driver);

} // namespace serial
