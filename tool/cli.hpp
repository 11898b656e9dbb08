#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

// The command line: what the user asked for, and the texts that answer a
// request for help or a mistake in asking.
namespace mirolet {

enum class Action { run, help, version, list, check, bad_usage };

// The longest --wait accepted: a day.
inline constexpr std::chrono::seconds longest_wait{86'400};

struct Arguments {
  Action action = Action::run;
  std::string device; // also the device --check examines
  // Its first byte is what is sent; after --byte, it is that byte alone.
  std::string data;
  // How long a line that is busy, missing or not yet accessible is waited
  // for, counted from the start of the run; zero tries once.
  std::chrono::seconds wait{0};
  // --list and --check: one JSON document instead of text.
  bool json = false;
  // For bad_usage: what was wrong, in a few words.
  std::string problem;
};

// Options come before DEVICE: -h/--help, --version and -l/--list act at
// once whatever follows; -w/--wait SECONDS (or --wait=SECONDS) sets the
// wait; --byte N (or --byte=N) gives the byte by value, 0 to 255 in
// decimal without a leading zero or 0x/0X and one or two hex digits, and
// DEVICE is then the only argument: DATA as well is bad usage. A repeated
// --wait or --byte counts its last value; a bad one is bad usage also
// before -h, -l or -c. "--" ends the options. -c/--check DEVICE (or
// --check=DEVICE) examines DEVICE, also acting at once whatever follows;
// --json, before --list or --check or anywhere after them, asks them for
// JSON, and is bad usage with a run. Any other argument that begins with
// '-' (other than "-" alone) in their place is an unknown option, so a
// mistyped option never becomes a device path; a device whose name begins
// with '-' is reached with "--" or "./-name".
[[nodiscard]] Arguments parse(std::span<char *const> args);

// The usage line, then what the tool does and its options.
[[nodiscard]] std::string help_text();

// The usage line, then "mirolet: " and the problem on a line of its own, and
// nothing more (--help has the rest): for standard error, with exit status 2.
[[nodiscard]] std::string usage_error(std::string_view problem);

} // namespace mirolet
