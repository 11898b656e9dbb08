#pragma once

#include "serial/ports.hpp"

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// How the device listing reads, as text and as JSON, side by side: both
// show every string through shown(), so that a string parsed from
// the JSON equals the text's column, byte for byte.
namespace mirolet {

// One line, without newline, of 12 tab-separated columns, "-" for each
// empty one, so that a column's number never depends on the device: path
// (Port's: the by-id link, a Pi's /dev/serial0 or serial1, or /dev/NAME),
// kernel name, driver, vid:pid, manufacturer, product, serial (those four
// for USB devices), UART (8250 family), the no-access hint, "in use by"
// the holders, the lock files under its names (lock_file_text, joined by
// "; "), "console". Every field is shown (shown()). Owners' names come
// from root/etc/passwd (the ports' root: "/", or a fake tree in tests).
[[nodiscard]] std::string list_line(const serial::Port &port,
                                    const std::string &root = "/");

// What a lock file on a device means, in a few words: "lock file by pat,
// naming PID 4711 (minicom)" (its owner, as root/etc/passwd names the
// UID, or "uid N", is the claimant; the PID and the name of the process
// that has it now are only what the file says), "unreadable lock file
// LCK..ttyUSB0 by pat", "stale lock file LCK..ttyUSB0", "ignored
// LCK..ttyUSB0 (why)", "unclaimed LCK..ttyUSB0 (why)", unescaped.
[[nodiscard]] std::string lock_file_text(const serial::LockFile &file,
                                         const std::string &root);

// A user as the outputs name one: root/etc/passwd's name for uid, or
// "uid N" where it has none.
[[nodiscard]] std::string user_words(const std::string &root, uid_t uid);

// The judgement's word: "counts", "stale", "ignored", "junk".
[[nodiscard]] std::string_view verdict_name(serial::Verdict verdict);

// Text a device, a file or another program chose, as every output shows
// it: serial::escaped's strict rule, so that nothing in it can drive a
// terminal or split a column, and every escape reads one way only.
[[nodiscard]] std::string shown(std::string_view raw);

// One JSON document, newline-terminated: {"devices": [...]}, each device
// an object with the keys path, name, driver, usb_id, manufacturer,
// product, serial, uart, by_path, no_access (strings, null where the text
// shows "-"), holders (an array of {pid, command, flock}), lock_file
// (an array of {file, verdict, pid, command, why, text}: each lock file
// under the device's names, judged; verdict is counts, stale, ignored or
// junk, text is lock_file_text) and console (a boolean).
[[nodiscard]] std::string list_json(const std::vector<serial::Port> &ports,
                                    const std::string &root = "/");

// text (already passed through shown(), so valid UTF-8 without
// control characters) as a JSON string, quotes included.
[[nodiscard]] std::string json_string(std::string_view text);

// A string a device or program chose, as shown() shows it, as a
// JSON string; null if it is empty.
[[nodiscard]] std::string json_shown(std::string_view raw);

} // namespace mirolet
