#pragma once

#include "host/device_names.hpp"
#include "serial/ports.hpp"

#include <string>
#include <vector>

// Which Raspberry Pi this is, and which of its UARTs a tty is: the model
// from the device tree, the UART from what sysfs says of the tty (its
// driver, the address in its hardware's name, its kernel name) and from
// Raspberry Pi OS's /dev/serial0 and /dev/serial1. Nothing is opened.
namespace serial {

// The models that differ in where their UARTs go.
enum class PiFamily {
  none,    // not a Raspberry Pi, or no model string to tell
  unknown, // a Raspberry Pi that the table does not know (Compute Modules)
  // Pi 1, 2 and Zero: no Bluetooth; the PL011 is on GPIO 14 and 15.
  no_bluetooth,
  // Pi 3, 4, 400, Zero W and Zero 2 W: Bluetooth has the PL011 and GPIO 14
  // and 15 the mini UART, unless config.txt swaps them (dtoverlay=disable-bt
  // or miniuart-bt).
  bluetooth,
  // Pi 5: serial0 is the debug connector's UART (ttyAMA10); GPIO 14 and 15
  // carry RP1's UART0 (ttyAMA0) once config.txt has dtparam=uart0=on.
  pi5,
};

struct PiBoard {
  PiFamily family = PiFamily::none;
  // As the device tree gives it, up to its NUL and at most 255 bytes, not
  // escaped: "Raspberry Pi 4 Model B Rev 1.4". "" where none was read.
  std::string model;
};

// The board under root ("/", or a fake tree in tests): the model string of
// root/proc/device-tree/model, or root/sys/firmware/devicetree/base/model
// where that cannot be read. Its content is trusted no further than a
// match of the table's names, each a whole word: "Raspberry Pi Zero W Rev
// 1.1" is a Zero W, not a Zero; "Raspberry Pi 3 Model B+" (Debian's device
// tree) a Pi 3 as "Raspberry Pi 3 Model B Plus Rev 1.3" (Raspberry Pi's).
[[nodiscard]] PiBoard pi_board(const std::string &root);

// Which of the board's UARTs a tty is.
enum class PiUart {
  none,      // none of the board's own (a USB adapter), or not a Pi
  pl011,     // Pi 1 to 4: the PL011, UART0 (ttyAMA0)
  mini_uart, // Pi 1 to 4: the mini UART, UART1 (ttyS0; ttyS1 on Debian's)
  debug,     // Pi 5: the debug connector's UART (ttyAMA10)
  rp1_uart0, // Pi 5: RP1's UART0 (ttyAMA0)
  // Another PL011 (a Pi 4's uart2 to uart5, a Pi 5's RP1 uart1 to uart4),
  // which overlays put on other GPIO pins.
  other,
};

// Where its wire goes.
enum class PiPins {
  unknown,
  header,          // GPIO 14 and 15, header pins 8 and 10
  bluetooth,       // the Bluetooth chip
  debug_connector, // the Pi 5's 3-pin connector between the HDMI ports
  elsewhere,       // other GPIO pins, or none
};

struct PiLine {
  PiUart uart = PiUart::none;
  PiPins pins = PiPins::unknown;
  // The pins are the model's default, as no /dev/serial0 or serial1 tells
  // them (Debian's kernel has no rule that makes them).
  bool by_default = false;
};

// Which of board's UARTs port is and where it goes, from its driver,
// hardware and kernel name, and from aliases (uart_aliases()): on a Pi 1
// to 4 the UART serial0 leads to is on GPIO 14 and 15 and the other,
// serial1, is Bluetooth's on the models with Bluetooth; on a Pi 5 the
// UARTs are told apart by their addresses (or kernel names), as serial0
// is the debug connector's there. Where the aliases are missing the
// model's default is given, and said to be. For a Pi the table does not
// know, the UART alone, its pins unknown.
[[nodiscard]] PiLine pi_line(const PiBoard &board, const Port &port,
                             const std::vector<UartAlias> &aliases);

} // namespace serial
