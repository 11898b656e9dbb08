/*
 * Turns the records of serial ports into one tab-separated line per port or a single JSON document
 * for all of them. Both forms build the wording for lock files with the same helper and pass text
 * through the same strict escaping exactly once, as the last step before it is joined to the
 * output. The helpers that compose wording therefore return raw text. Nothing is kept between
 * calls; the root path is handed down only to look up the names of lock file owners.
 */
#include "tool/render.hpp"

#include "host/access.hpp"
#include "util/escape.hpp"

#include <array>

namespace mirolet {

std::string list_line(const serial::Port &port, const std::string &root) {
  std::string holders;
  for (const serial::Holder &holder : port.holders) {
    // The prefix goes in while the string is still empty, so a port without holders leaves it
    // empty and its column becomes "-".
    holders += holders.empty() ? "in use by " : ", ";
    holders += serial::holder_text(holder);
  }
  std::string lock_file;
  for (const serial::LockFile &file : port.lock_files) {
    lock_file += lock_file.empty() ? "" : "; ";
    lock_file += lock_file_text(file, root);
  }
  // The position in this array is the column number that readers rely on, so a new column belongs
  // at the end.
  const std::array<std::string, 12> columns{
      port.path,   port.name,         port.driver,
      port.usb_id, port.manufacturer, port.product,
      port.serial, port.uart,         port.no_access,
      holders,     lock_file,         port.console ? "console" : ""};
  std::string line;
  for (const std::string &column : columns) {
    // An empty column still adds "-", so the line is empty only before the first column and no tab
    // is lost.
    if (!line.empty()) {
      line += '\t';
    }
    // Lock file text arrives here unescaped; escaping it earlier as well would double its
    // backslashes.
    line += column.empty() ? "-" : shown(column);
  }
  return line;
}

std::string json_string(std::string_view text) {
  // What escaped() leaves is printable UTF-8: only the quote and the
  // backslash need JSON's escapes. Control characters are escaped anyway,
  // so that a caller's unescaped text cannot make invalid JSON.
  std::string quoted{"\""};
  for (const char c : text) {
    // Through a signed char, UTF-8 bytes from 0x80 up would be negative, pass the test for control
    // characters and index outside the digits.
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
  // Two layers of escaping apply: a raw tab becomes backslash and t in shown(), then json_string()
  // doubles the backslash, so a JSON parser gives back the two characters the text column has.
  return raw.empty() ? "null" : json_string(shown(raw));
}

std::string shown(std::string_view raw) {
  return serial::escaped(raw, serial::Escaping::strict);
}

std::string user_words(const std::string &root, uid_t uid) {
  const std::string name = serial::user_name(root, uid);
  // A name equal to the number in decimal is taken as no name found, so UID 1000 then reads "uid
  // 1000".
  return name == std::to_string(uid) ? "uid " + name : name;
}

std::string lock_file_text(const serial::LockFile &file,
                           const std::string &root) {
  // Without a slash, find_last_of gives npos, and adding 1 wraps to 0, so the whole string is
  // kept.
  const std::string name = file.file.substr(file.file.find_last_of('/') + 1);
  switch (file.judgement.verdict) {
  case serial::Verdict::counts: {
    // The claimant is whoever owns the file: what it says of a process is
    // the owner's word, and anyone may write a file naming any PID.
    const std::string owner = user_words(root, file.owner);
    // This test must come before the PID is dereferenced below.
    if (!file.pid) {
      return "unreadable lock file " + name + " by " + owner;
    }
    std::string text = "lock file by " + owner + ", naming PID ";
    text += std::to_string(*file.pid);
    if (!file.command.empty()) {
      text += " (" + file.command + ")";
    }
    return text;
  }
  case serial::Verdict::stale:
    return "stale lock file " + name;
  case serial::Verdict::ignored:
    return "ignored " + name + " (" + std::string{file.judgement.why} + ")";
  case serial::Verdict::junk:
    // Junk leaves the switch for the final return; with no default label, compilers can warn when
    // a new verdict is not handled.
    break;
  }
  return "unclaimed " + name + " (" + std::string{file.judgement.why} + ")";
}

std::string_view verdict_name(serial::Verdict verdict) {
  switch (verdict) {
  case serial::Verdict::counts:
    return "counts";
  case serial::Verdict::stale:
    return "stale";
  case serial::Verdict::ignored:
    return "ignored";
  case serial::Verdict::junk:
    break;
  }
  return "junk";
}

namespace {

std::string holder_json(const serial::Holder &holder) {
  return "{\"pid\": " + std::to_string(holder.pid) +
         ", \"command\": " + json_shown(holder.command) +
         ", \"flock\": " + (holder.flock ? "true" : "false") + "}";
}

} // namespace

std::string list_json(const std::vector<serial::Port> &ports,
                      const std::string &root) {
  std::string json = "{\"devices\": [";
  for (const serial::Port &port : ports) {
    // Comparing addresses, not contents, finds the first element, so two equal ports still get
    // their comma.
    json += &port == &ports.front() ? "\n  {" : ",\n  {";
    // Pointers avoid copying the strings; they stay valid because ports is not changed during the
    // loop.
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
      // The trailing comma is always right, since the holders key follows.
      json += "\": " + json_shown(*value) + ", ";
    }
    json += "\"holders\": [";
    for (const serial::Holder &holder : port.holders) {
      json += &holder == &port.holders.front() ? "" : ", ";
      json += holder_json(holder);
    }
    json += "], \"lock_files\": [";
    for (const serial::LockFile &file : port.lock_files) {
      json += &file == &port.lock_files.front() ? "{" : ", {";
      json += "\"file\": " + json_shown(file.file) + ", \"verdict\": " +
              json_string(verdict_name(file.judgement.verdict)) +
              ", \"pid\": " +
              (file.pid ? std::to_string(*file.pid) : std::string{"null"}) +
              ", \"command\": " + json_shown(file.command) +
              ", \"why\": " + json_shown(file.judgement.why) +
              ", \"text\": " + json_shown(lock_file_text(file, root)) + "}";
    }
    json += "], \"console\": ";
    json += port.console ? "true}" : "false}";
  }
  // With no ports the result is {"devices": []} on one line; otherwise the closing bracket gets
  // its own line.
  json += ports.empty() ? "]}\n" : "\n]}\n";
  return json;
}

} // namespace mirolet
