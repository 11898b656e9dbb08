#include "serial/pi.hpp"

#include "util/paths.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace serial {
namespace {

// The model strings of Raspberry Pi's device trees ("Raspberry Pi 3 Model B
// Plus Rev 1.3") and of the kernel's own, which Debian ships ("Raspberry Pi
// 3 Model B+"), by the name they begin with. A longer name comes before a
// shorter one it begins with, so that the Zero W is not taken for a Zero.
constexpr std::array<std::pair<std::string_view, PiFamily>, 11> models{{
    {"Raspberry Pi 5", PiFamily::pi5},
    {"Raspberry Pi 400", PiFamily::bluetooth},
    {"Raspberry Pi 4 Model B", PiFamily::bluetooth},
    {"Raspberry Pi 3 Model B", PiFamily::bluetooth},
    {"Raspberry Pi 3 Model A", PiFamily::bluetooth},
    {"Raspberry Pi Zero 2 W", PiFamily::bluetooth},
    {"Raspberry Pi Zero W", PiFamily::bluetooth},
    {"Raspberry Pi Zero", PiFamily::no_bluetooth},
    {"Raspberry Pi 2 Model B", PiFamily::no_bluetooth},
    // Model A, B, A+ and B+, the first boards.
    {"Raspberry Pi Model", PiFamily::no_bluetooth},
    {"Raspberry Pi", PiFamily::unknown},
}};

// Whether model begins with name as a whole word: what follows is nothing,
// a blank, or the '+' of "Model B+".
bool begins_with_word(std::string_view model, std::string_view name) {
  return model.starts_with(name) &&
         (model.size() == name.size() || model[name.size()] == ' ' ||
          model[name.size()] == '+');
}

PiFamily family_of(std::string_view model) {
  for (const auto &[name, family] : models) {
    if (begins_with_word(model, name)) {
      return family;
    }
  }
  return PiFamily::none;
}

const UartAlias *alias_named(const std::vector<UartAlias> &aliases,
                             std::string_view path) {
  for (const UartAlias &alias : aliases) {
    if (alias.path == path) {
      return &alias;
    }
  }
  return nullptr;
}

// A Pi 5's UARTs by their addresses, as its device tree places them, or
// by the kernel names Raspberry Pi's kernel gives them.
PiLine pi5_line(const Port &port) {
  if (port.hardware == "107d001000.serial" || port.name == "ttyAMA10") {
    return {PiUart::debug, PiPins::debug_connector};
  }
  if (port.driver != "uart-pl011") {
    return {};
  }
  if (port.hardware == "1f00030000.serial" || port.name == "ttyAMA0") {
    return {PiUart::rp1_uart0, PiPins::header};
  }
  return {PiUart::other, PiPins::elsewhere};
}

} // namespace

PiBoard pi_board(const std::string &root) {
  PiBoard board;
  for (const char *file :
       {"/proc/device-tree/model", "/sys/firmware/devicetree/base/model"}) {
    board.model = small_file(root + file, 255);
    if (!board.model.empty()) {
      break;
    }
  }
  // The device tree ends its strings with a NUL; what follows one is no
  // part of the name.
  board.model.erase(std::min(board.model.find('\0'), board.model.size()));
  board.family = family_of(board.model);
  return board;
}

PiLine pi_line(const PiBoard &board, const Port &port,
               const std::vector<UartAlias> &aliases) {
  if (board.family == PiFamily::none) {
    return {};
  }
  if (board.family == PiFamily::pi5) {
    return pi5_line(port);
  }
  PiLine line;
  if (port.driver == "bcm2835-aux-uart") {
    line.uart = PiUart::mini_uart;
  } else if (port.driver == "uart-pl011") {
    // UART0 is at 0x7e201000 on the VideoCore bus on every BCM2835 to
    // BCM2711, whatever the ARM's view of it (20201000, 3f201000,
    // fe201000); a Pi 4's UART2 to UART5 follow at 201400 to 201a00.
    line.uart = port.hardware.ends_with("201000.serial") ? PiUart::pl011
                                                         : PiUart::other;
  } else {
    return line;
  }
  if (line.uart == PiUart::other) {
    line.pins = PiPins::elsewhere;
    return line;
  }
  if (board.family == PiFamily::unknown) {
    return line;
  }
  const bool bluetooth = board.family == PiFamily::bluetooth;
  const UartAlias *serial0 = alias_named(aliases, "/dev/serial0");
  const UartAlias *serial1 = alias_named(aliases, "/dev/serial1");
  if (serial0 != nullptr && serial0->name == port.name) {
    line.pins = PiPins::header;
  } else if (serial0 != nullptr ||
             (serial1 != nullptr && serial1->name == port.name)) {
    // Of the two UARTs one is on the header, and on a model with Bluetooth
    // the other is Bluetooth's, whichever way config.txt put them.
    line.pins = bluetooth ? PiPins::bluetooth : PiPins::elsewhere;
  } else if (serial1 == nullptr) {
    line.by_default = true;
    const bool on_header = (line.uart == PiUart::pl011) != bluetooth;
    line.pins = on_header   ? PiPins::header
                : bluetooth ? PiPins::bluetooth
                            : PiPins::elsewhere;
  }
  return line;
}

} // namespace serial
