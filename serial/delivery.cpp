#include "serial/delivery.hpp"

#include <array>
#include <utility>

namespace serial {

Delivery delivery_level(std::string_view driver) {
  // Serial-core UARTs report their transmitter empty (TEMT); so does
  // ftdi_sio, by asking the adapter, and cp210x waits for the adapter's
  // transmitter in the drain. ch341, pl2303 and cdc_acm only learn that the
  // USB transfer completed.
  static constexpr std::array<std::pair<std::string_view, Delivery>, 14> table{{
      {"serial", Delivery::transmitter},
      {"serial8250", Delivery::transmitter},
      {"dw-apb-uart", Delivery::transmitter},
      {"of_serial", Delivery::transmitter},
      {"exar_serial", Delivery::transmitter},
      {"uart-pl011", Delivery::transmitter},
      {"bcm2835-aux-uart", Delivery::transmitter},
      {"ftdi_sio", Delivery::transmitter},
      {"cp210x", Delivery::transmitter},
      {"ch341", Delivery::adapter},
      {"ch341-uart", Delivery::adapter},
      {"pl2303", Delivery::adapter},
      {"cdc_acm", Delivery::adapter},
      {"usbserial_generic", Delivery::adapter},
  }};
  for (const auto &[name, level] : table) {
    if (name == driver) {
      return level;
    }
  }
  return Delivery::kernel;
}

std::string_view delivery_name(Delivery level) {
  switch (level) {
  case Delivery::transmitter:
    return "transmitter";
  case Delivery::adapter:
    return "adapter";
  case Delivery::kernel:
    break;
  }
  return "kernel";
}

} // namespace serial
