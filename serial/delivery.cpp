/*
 * Maps a driver's name to how far a byte has got when its drain returns, and turns one answer
 * about the transmitter into the next step. The two halves meet only in the caller: judge takes
 * the level as an argument and reads neither the table nor drain_is_final. Nothing here does I/O,
 * sleeps or keeps changing state, so repeating the question and measuring the time left are the
 * caller's part.
 */
#include "serial/delivery.hpp"

#include <array>
#include <cerrno>

namespace serial {
namespace {

// Names as the kernel's drivers register them. The serial-core UARTs
// answer TIOCSERGETLSR from the UART's own status.
constexpr std::array<DriverDelivery, 15> table{{
    {"serial8250", Sent::transmitter, false,
     "16550 family, legacy ports: the line status register's TEMT"},
    {"serial", Sent::transmitter, false,
     "16550 family on PNP/ACPI (PC COM ports) or PCI: TEMT"},
    {"of_serial", Sent::transmitter, false,
     "16550 family from a device tree: TEMT"},
    {"dw-apb-uart", Sent::transmitter, false,
     "Synopsys DesignWare 16550: TEMT"},
    {"omap8250", Sent::transmitter, false, "TI OMAP/AM335x (BeagleBone): TEMT"},
    {"bcm2835-aux-uart", Sent::transmitter, false,
     "Raspberry Pi mini UART: transmitter idle"},
    {"uart-pl011", Sent::transmitter, false,
     "ARM PL011 (Raspberry Pi ttyAMA0): not busy, FIFO empty"},
    {"sbsa-uart", Sent::transmitter, false, "ARM SBSA UART (PL011 subset)"},
    {"imx-uart", Sent::transmitter, false,
     "NXP i.MX UART: transmission complete"},
    {"meson_uart", Sent::transmitter, false,
     "Amlogic UART: transmit FIFO empty"},
    {"ftdi_sio", Sent::transmitter, true,
     "FTDI adapters: the drain asks the adapter until its TEMT is set"},
    {"cp210x", Sent::adapter, true,
     "Silicon Labs CP210x: the drain waits until the adapter's queue is "
     "empty, but nothing confirms its transmitter"},
    {"ch341-uart", Sent::adapter, true,
     "WCH CH340/CH341: the USB transfer completed"},
    {"pl2303", Sent::adapter, true,
     "Prolific PL2303: the USB transfer completed"},
    {"cdc_acm", Sent::adapter, true,
     "USB modems, RP2040, Arduino and other CDC-ACM firmware: the USB "
     "transfer completed"},
}};

} // namespace

std::span<const DriverDelivery> delivery_table() { return table; }

const DriverDelivery &delivery_of(std::string_view driver) {
  // Static, because the function returns a reference that must outlive the call. An empty driver
  // name matches no table entry and ends up here too.
  static constexpr DriverDelivery unknown{
      "", Sent::kernel, false,
      "any other driver, or a pseudo-terminal: the kernel's drain returned"};
  // Names are compared whole and case-sensitively: "serial" does not match "serial8250".
  for (const DriverDelivery &entry : table) {
    if (entry.driver == driver) {
      return entry;
    }
  }
  return unknown;
}

Sent delivery_level(std::string_view driver) {
  return delivery_of(driver).sent;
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

Decision judge(Sent level, const LsrAnswer &answer,
               std::chrono::nanoseconds left) {
  // Exactly zero left already counts as no time, so a caller that repeats on wait stops at its
  // bound.
  const bool time_left = left > std::chrono::nanoseconds::zero();
  // An answer settles the matter whatever the level. An empty transmitter is tested before the
  // time, so it gives done even when the bound has passed.
  if (answer.error == 0) {
    if (answer.transmitter_empty) {
      return Decision::done;
    }
    return time_left ? Decision::wait : Decision::timed_out;
  }
  // The two errnos are tested whatever the level, so even a transmitter driver gives up at once on
  // ENOTTY. With EIO and 5 ms left, Sent::transmitter falls through to wait, while Sent::adapter
  // returns cannot_tell.
  if (answer.error == ENOTTY || answer.error == EINVAL ||
      level != Sent::transmitter) {
    return Decision::cannot_tell;
  }
  return time_left ? Decision::wait : Decision::timed_out;
}

} // namespace serial
