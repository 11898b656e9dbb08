/*
 * Turns a list of serial ports into text, one tab-separated line for each port, or into a single
 * JSON document. The ports' strings pass through serial::escaped on both paths; the JSON path then
 * quotes them, and an empty one becomes null where the text has a dash. The JSON is put together
 * by hand, so each piece appended must leave commas and brackets right for the next.
 */
#include "render.hpp"

#include <array>

namespace mirolet {

std::string list_line(const serial::Port &port) {
  std::string holders;
  for (const serial::Holder &holder : port.holders) {
    // Two holders A and B read "in use by A, B"; with none the string stays empty and the column
    // becomes a dash.
    holders += holders.empty() ? "in use by " : ", ";
    holders += serial::holder_text(holder);
  }
  const std::string lock_file =
      port.lock_file
          ? "lock file of " + serial::holder_text(port.lock_file->holder)
          : "";
  const std::array<std::string, 12> columns{
      port.path,   port.name,         port.driver,
      port.usb_id, port.manufacturer, port.product,
      port.serial, port.uart,         port.no_access,
      holders,     lock_file,         port.console ? "console" : ""};
  std::string line;
  for (const std::string &column : columns) {
    // Holds from the second column on, since even an empty first column has put a dash in line.
    if (!line.empty()) {
      line += '\t';
    }
    line += column.empty() ? "-" : serial::escaped(column);
  }
  return line;
}

std::string json_string(std::string_view text) {
  // What escaped() leaves is printable UTF-8: only the quote and the
  // backslash need JSON's escapes. Control characters are escaped anyway,
  // so that a caller's unescaped text cannot make invalid JSON.
  std::string quoted{"\""};
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte above 0x7f would be negative and pass for a control
    // character in the test below.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      constexpr std::string_view digits = "0123456789abcdef";
      quoted += "\\u00";
      quoted += digits[byte >> 4];
      quoted += digits[byte & 0xf];
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

std::string json_shown(std::string_view raw) {
  return raw.empty() ? "null" : json_string(serial::escaped(raw));
}

namespace {

std::string holder_json(const serial::Holder &holder) {
  return "{\"pid\": " + std::to_string(holder.pid) +
         ", \"command\": " + json_shown(holder.command) +
         ", \"flock\": " + (holder.flock ? "true" : "false") + "}";
}

} // namespace

std::string list_json(const std::vector<serial::Port> &ports) {
  std::string json = "{\"devices\": [";
  for (const serial::Port &port : ports) {
    // The first element is told by its address, which works only while the loop variable is a
    // reference.
    json += &port == &ports.front() ? "\n  {" : ",\n  {";
    const std::array<std::pair<const char *, const std::string *>, 10> strings{
        {{"path", &port.path},
         {"name", &port.name},
         {"driver", &port.driver},
         {"usb_id", &port.usb_id},
         {"manufacturer", &port.manufacturer},
         {"product", &port.product},
         {"serial", &port.serial},
         {"uart", &port.uart},
         {"by_path", &port.by_path},
         {"no_access", &port.no_access}}};
    for (const auto &[key, value] : strings) {
      json += "\"";
      json += key;
      // The comma after the last string is right because "holders" follows it, even when there are
      // none.
      json += "\": " + json_shown(*value) + ", ";
    }
    json += "\"holders\": [";
    for (const serial::Holder &holder : port.holders) {
      json += &holder == &port.holders.front() ? "" : ", ";
      json += holder_json(holder);
    }
    json += "], \"lock_file\": ";
    if (port.lock_file) {
      json += "{\"file\": " + json_shown(port.lock_file->file) +
              ", \"pid\": " + std::to_string(port.lock_file->holder.pid) +
              ", \"command\": " + json_shown(port.lock_file->holder.command) +
              "}";
    } else {
      json += "null";
    }
    json += ", \"console\": ";
    json += port.console ? "true}" : "false}";
  }
  // No ports gives {"devices": []} on one line; otherwise the closing bracket starts a line of its
  // own.
  json += ports.empty() ? "]}\n" : "\n]}\n";
  return json;
}

} // namespace mirolet
