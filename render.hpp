#pragma once

#include "serial/ports.hpp"

#include <string>
#include <string_view>
#include <vector>

// How the device listing reads, as text and as JSON, side by side: both
// show every string through serial::escaped, so that a string parsed from
// the JSON equals the text's column, byte for byte.
namespace mirolet {

// One line, without newline, of 12 tab-separated columns, "-" for each
// empty one, so that a column's number never depends on the device: path,
// kernel name, driver, vid:pid, manufacturer, product, serial (those four
// for USB devices), UART (8250 family), the no-access hint, "in use by"
// the holders, "lock file of" a live UUCP lock's owner, "console".
[[nodiscard]] std::string list_line(const serial::Port &port);

// One JSON document, newline-terminated: {"devices": [...]}, each device
// an object with the keys path, name, driver, usb_id, manufacturer,
// product, serial, uart, by_path, no_access (strings, null where the text
// shows "-"), holders (an array of {pid, command, flock}), lock_file
// (null or {file, pid, command}) and console (a boolean).
[[nodiscard]] std::string list_json(const std::vector<serial::Port> &ports);

// text (already shown through serial::escaped, so valid UTF-8 without
// control characters) as a JSON string, quotes included.
[[nodiscard]] std::string json_string(std::string_view text);

// A string a device or program chose, escaped as the text shows it, as a
// JSON string; null if it is empty.
[[nodiscard]] std::string json_shown(std::string_view raw);

} // namespace mirolet
