#pragma once

#include <string>
#include <vector>

// mirolet --check DEVICE: what stands between this user and the line,
// found without opening the device (an open raises DTR and resets many
// boards) and without changing anything. The facts come from serial/ and
// host/; this unit only words them, as text and as JSON side by side.
namespace mirolet {

struct Finding {
  enum class Level { ok, note, problem };
  Level level = Level::ok;
  std::string topic; // a stable word: node, driver, sent, access, ...
  std::string text;  // what was seen
  std::string fix;   // what to do about it; empty for ok and some notes
};

struct CheckReport {
  std::string device;
  std::string node;   // the node it leads to, "" if none
  std::string name;   // the kernel's name, "" if unknown
  std::string driver; // "" if unknown
  std::string sent;   // what "sent" means on it: transmitter, adapter,
                      // kernel; "" if it is no line
  std::vector<Finding> findings;
  // What cannot be seen without opening the device, or without root.
  std::vector<std::string> unseen;
};

// Examines device with every file read under root ("/" for the machine,
// a fake tree in tests): root/sys, root/proc, root/dev, root/run,
// root/etc, root/usr/lib and root/lib.
[[nodiscard]] CheckReport examine(const std::string &device,
                                  const std::string &root = "/");

// 0 when no finding is a problem, 1 otherwise.
[[nodiscard]] int check_status(const CheckReport &report);

// One line per finding ("LEVEL: TOPIC: TEXT; fix: FIX"), then the verdict
// line. Every piece is shown through serial::escaped.
[[nodiscard]] std::string check_text(const CheckReport &report);

// One JSON document with the same pieces: device, node, name, driver,
// sent, findings (each {level, topic, text, fix}), unseen, problems,
// verdict and status. Each string equals the text output's piece.
[[nodiscard]] std::string check_json(const CheckReport &report);

} // namespace mirolet
