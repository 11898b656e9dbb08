#include "serial/delivery.hpp"

#include <array>
#include <utility>

namespace serial {

Sent delivery_level(std::string_view driver) {
  // Serial-core UARTs report their transmitter empty (TEMT); so does
  // ftdi_sio, by asking the adapter, and cp210x waits for the adapter's
  // transmitter in the drain. ch341, pl2303 and cdc_acm only learn that the
  // USB transfer completed.
  static constexpr std::array<std::pair<std::string_view, Sent>, 14> table{{
      {"serial", Sent::transmitter},
      {"serial8250", Sent::transmitter},
      {"dw-apb-uart", Sent::transmitter},
      {"of_serial", Sent::transmitter},
      {"exar_serial", Sent::transmitter},
      {"uart-pl011", Sent::transmitter},
      {"bcm2835-aux-uart", Sent::transmitter},
      {"ftdi_sio", Sent::transmitter},
      {"cp210x", Sent::transmitter},
      {"ch341", Sent::adapter},
      {"ch341-uart", Sent::adapter},
      {"pl2303", Sent::adapter},
      {"cdc_acm", Sent::adapter},
      {"usbserial_generic", Sent::adapter},
  }};
  for (const auto &[name, level] : table) {
    if (name == driver) {
      return level;
    }
  }
  return Sent::kernel;
}

} // namespace serial
