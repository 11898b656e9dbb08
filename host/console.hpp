#pragma once

#include <optional>
#include <string>
#include <vector>

// What else the system itself puts on a tty: the kernel console and login
// prompts, read from /proc and systemd's unit directories under root.
// (Whether the console is on a tty now: holders.hpp's is_console.)
namespace serial {

// Each console= value on the kernel command line (root/proc/cmdline), in
// order, e.g. "ttyS0,115200n8", "serial0,115200", "tty1".
[[nodiscard]] std::vector<std::string>
console_arguments(const std::string &root);

// A serial-getty@NAME.service for the tty of kernel name, as systemd has it.
struct GettyUnit {
  std::string unit;                   // "serial-getty@ttyS0.service"
  std::vector<std::string> wanted_by; // the links that start it at boot
  bool generated = false; // one link is the getty generator's (console=)
  bool running = false;   // it has a control group now
};

// The serial getty for name, if any link starts it or it runs; none for a
// name with a '/' (a pseudo-terminal's pts/N), which has no such unit.
[[nodiscard]] std::optional<GettyUnit> getty_unit(const std::string &root,
                                                  const std::string &name);

} // namespace serial
