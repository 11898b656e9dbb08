#include "serial/delivery.hpp"

#include <array>
#include <cerrno>

namespace serial {
namespace {

// Names as the kernel's drivers register them. The serial-core UARTs
// answer TIOCSERGETLSR from the UART's line status; ftdi_sio answers from
// the status the adapter sends with every bulk-in packet.
constexpr std::array<DriverDelivery, 15> table{{
    {"serial8250", Sent::transmitter,
     "16550 family, legacy ports: the line status register's TEMT"},
    {"serial", Sent::transmitter,
     "16550 family on PNP/ACPI (PC COM ports) or PCI: TEMT"},
    {"of_serial", Sent::transmitter, "16550 family from a device tree: TEMT"},
    {"dw-apb-uart", Sent::transmitter, "Synopsys DesignWare 16550: TEMT"},
    {"omap8250", Sent::transmitter, "TI OMAP/AM335x (BeagleBone): TEMT"},
    {"bcm2835-aux-uart", Sent::transmitter,
     "Raspberry Pi mini UART: transmitter idle"},
    {"uart-pl011", Sent::transmitter,
     "ARM PL011 (Raspberry Pi ttyAMA0): not busy, FIFO empty"},
    {"sbsa-uart", Sent::transmitter, "ARM SBSA UART (PL011 subset)"},
    {"imx-uart", Sent::transmitter, "NXP i.MX UART: transmission complete"},
    {"meson_uart", Sent::transmitter, "Amlogic UART: transmit FIFO empty"},
    {"ftdi_sio", Sent::transmitter,
     "FTDI adapters: the adapter's TEMT, in its status packets"},
    {"cp210x", Sent::adapter,
     "Silicon Labs CP210x: the drain waits until the adapter's queue is "
     "empty, but nothing confirms its transmitter"},
    {"ch341-uart", Sent::adapter,
     "WCH CH340/CH341: the USB transfer completed"},
    {"pl2303", Sent::adapter, "Prolific PL2303: the USB transfer completed"},
    {"cdc_acm", Sent::adapter,
     "USB modems, RP2040, Arduino and other CDC-ACM firmware: the USB "
     "transfer completed"},
}};

} // namespace

std::span<const DriverDelivery> delivery_table() { return table; }

Sent delivery_level(std::string_view driver) {
  for (const DriverDelivery &entry : table) {
    if (entry.driver == driver) {
      return entry.sent;
    }
  }
  return Sent::kernel;
}

std::string_view describe(Sent sent) {
  switch (sent) {
  case Sent::transmitter:
    return "left the transmitter";
  case Sent::adapter:
    return "accepted by the adapter";
  case Sent::kernel:
    break;
  }
  return "handed to the kernel";
}

Verdict judge(Sent level, const LsrAnswer &answer,
              std::chrono::nanoseconds left) {
  const bool time_left = left > std::chrono::nanoseconds::zero();
  if (answer.error == 0) {
    if (answer.transmitter_empty) {
      return Verdict::done;
    }
    return time_left ? Verdict::wait : Verdict::timed_out;
  }
  if (answer.error == ENOTTY || answer.error == EINVAL ||
      level != Sent::transmitter) {
    return Verdict::cannot_tell;
  }
  return time_left ? Verdict::wait : Verdict::timed_out;
}

} // namespace serial
