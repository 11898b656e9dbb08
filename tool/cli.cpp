#include "tool/cli.hpp"

#include "util/escape.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

namespace mirolet {
namespace {

constexpr std::string_view usage_line =
    "usage: mirolet DEVICE DATA, or mirolet --byte N DEVICE\n";
constexpr std::string_view usage_body =
    "Send the first byte of DATA to the fan controller on the serial device\n"
    "DEVICE (115200 baud, 8N1, raw) after a one-second wait, and wait until\n"
    "it has been transmitted, for at most 5 seconds.\n"
    "\n"
    "  -w, --wait SECONDS  while DEVICE is busy, missing or not yet\n"
    "                 accessible, try again until it opens or SECONDS (0 to\n"
    "                 86400) have passed since the start; 0 tries once, as\n"
    "                 without this option\n"
    "      --byte N   send the byte N (0 to 255, or 0x0 to 0xff) instead of\n"
    "                 the first of DATA, which cannot hold a 0 byte; DEVICE\n"
    "                 is then the only argument\n"
    "  -l, --list     list the serial devices present, opening none of them,\n"
    "                 one a line in 12 tab-separated columns, - if empty:\n"
    "                 DEVICE (the by-id link, or a Raspberry Pi's\n"
    "                 /dev/serial0 or serial1, where one leads to it),\n"
    "                 kernel name, driver, vid:pid, manufacturer,\n"
    "                 product, serial, UART, access, open by, UUCP lock,\n"
    "                 console\n"
    "  -c, --check DEVICE  find what stands between you and DEVICE without\n"
    "                 opening it: the node, your access, holders and lock\n"
    "                 files, ModemManager, brltty, the console and gettys,\n"
    "                 a Raspberry Pi's UARTs; one line per finding with its\n"
    "                 fix, then a verdict; exit 0 if nothing was seen, 1 if\n"
    "                 something was\n"
    "      --json     with --list or --check: one JSON document instead\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "  --             end of options: the next argument is DEVICE even if it\n"
    "                 begins with '-'\n"
    "\n"
    "The line is held alone: a device that another run, picocom, tio or\n"
    "pyserial holds (flock), that minicom holds (a live UUCP lock file in\n"
    "/run/lock), or that is in exclusive mode (TIOCEXCL), is reported\n"
    "\"Serial port busy\" and its settings are left untouched; --list says\n"
    "who holds it.\n"
    "Any signal that would end the process (SIGINT, SIGTERM, SIGHUP,\n"
    "SIGUSR1, a real-time one, a SIGALRM set before the run; not SIGKILL)\n"
    "releases the line before the run ends by it; a stdout reader that\n"
    "leaves after the first line does not stop the byte.\n"
    "\n"
    "Exit status: 0 sent, 1 failed or timed out (reason on standard error),\n"
    "2 bad usage.\n";

// A whole number of seconds within the accepted range, written in plain
// decimal digits: no sign, no blanks, no fraction, no unit.
std::optional<std::chrono::seconds> wait_seconds(std::string_view text) {
  std::uint32_t value = 0;
  const char *const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end || value > longest_wait.count()) {
    return std::nullopt;
  }
  return std::chrono::seconds{value};
}

// A byte by value: 0 to 255 in decimal, or 0x/0X and one or two hex
// digits of either case; no sign, no blanks, nothing after. A decimal with
// a leading zero (010) may be meant as octal: refused rather than guessed.
std::optional<char> byte_value(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
    // Two digits hold every byte: a third is a value too big (0x100) or
    // padding (0x0ff), refused as a decimal's leading zero is.
    if (text.size() > 2) {
      return std::nullopt;
    }
  } else if (text.size() > 1 && text.front() == '0') {
    return std::nullopt;
  }
  // from_chars takes neither a sign nor a base prefix for an unsigned
  // type, so what is left must be digits alone to be read to its end.
  unsigned value = 0;
  const char *const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (error != std::errc{} || stop != end || value > 0xff) {
    return std::nullopt;
  }
  return static_cast<char>(value);
}

Arguments only(Action action, std::string problem = {}) {
  Arguments parsed;
  parsed.action = action;
  parsed.problem = std::move(problem);
  return parsed;
}

// --json anywhere in args: the answer to --list or --check reads the same
// whichever side of them the option was given.
bool wants_json(std::span<char *const> args) {
  for (const char *arg : args) {
    if (std::string_view{arg} == "--") {
      return false;
    }
    if (std::string_view{arg} == "--json") {
      return true;
    }
  }
  return false;
}

// An argument echoed in a problem: it must not drive the terminal.
std::string shown(std::string_view arg) {
  return serial::escaped(arg, serial::Escaping::terminal);
}

} // namespace

Arguments parse(std::span<char *const> args) {
  const auto bad = [](std::string problem) {
    return only(Action::bad_usage, std::move(problem));
  };
  std::chrono::seconds wait{0};
  std::optional<char> byte;
  bool json = false;
  std::size_t first = 1;
  while (first < args.size()) {
    const std::string_view arg = args[first];
    if (arg == "--") {
      ++first;
      break;
    }
    if (arg == "-" || !arg.starts_with('-')) {
      break;
    }
    if (arg == "-h" || arg == "--help") {
      return only(Action::help);
    }
    if (arg == "--version") {
      return only(Action::version);
    }
    if (arg == "-l" || arg == "--list") {
      Arguments parsed = only(Action::list);
      parsed.json = json || wants_json(args.subspan(first + 1));
      return parsed;
    }
    if (arg == "-c" || arg == "--check" || arg.starts_with("--check=")) {
      const bool joined = arg.starts_with("--check=");
      // --json between the option and its DEVICE is still the option.
      std::size_t at = first + 1;
      while (!joined && at < args.size() &&
             std::string_view{args[at]} == "--json") {
        ++at;
      }
      if (!joined && at >= args.size()) {
        return bad(std::string{arg} + " takes a DEVICE");
      }
      Arguments parsed = only(Action::check);
      parsed.device = joined ? std::string{arg.substr(8)} : args[at];
      if (parsed.device.empty()) {
        return bad("DEVICE is empty");
      }
      parsed.json = json || at > first + 1 ||
                    wants_json(args.subspan(joined ? first + 1 : at + 1));
      return parsed;
    }
    if (arg == "--json") {
      json = true;
      ++first;
      continue;
    }
    std::optional<std::string_view> value;
    std::string_view name = arg;
    if (arg == "-w" || arg == "--wait" || arg == "--byte") {
      if (first + 1 < args.size()) {
        value = args[first + 1];
      }
      first += 2;
    } else if (arg.starts_with("--wait=") || arg.starts_with("--byte=")) {
      name = arg.substr(0, arg.find('='));
      value = arg.substr(name.size() + 1);
      first += 1;
    } else {
      return bad("unknown option '" + shown(arg) + "'");
    }
    const auto problem = [&name, &value](std::string_view takes) {
      std::string text = std::string{name} + std::string{takes};
      if (value) {
        text += ", not '" + shown(*value) + "'";
      }
      return text;
    };
    if (name == "--byte") {
      const auto given = value ? byte_value(*value) : std::nullopt;
      if (!given) {
        return bad(problem(" takes a byte from 0 to 255 (no leading zero) "
                           "or 0x0 to 0xff"));
      }
      byte = *given;
      continue;
    }
    const auto seconds = value ? wait_seconds(*value) : std::nullopt;
    if (!seconds) {
      return bad(problem(" takes a whole number of seconds from 0 to " +
                         std::to_string(longest_wait.count())));
    }
    wait = *seconds;
  }
  if (json) {
    return bad("--json goes with --list or --check");
  }
  Arguments parsed;
  parsed.wait = wait;
  if (byte) {
    if (args.size() <= first) {
      return bad("DEVICE is missing");
    }
    // Unlike arguments after DATA, not ignored: which of the two bytes
    // was meant cannot be told.
    if (args.size() > first + 1) {
      return bad("--byte takes the place of DATA, but DATA '" +
                 shown(args[first + 1]) + "' is given too");
    }
    parsed.device = args[first];
    parsed.data = std::string(1, *byte);
  } else if (args.size() <= first) {
    return bad("DEVICE and DATA are missing");
  } else if (args.size() == first + 1) {
    return bad("DATA is missing");
  } else {
    parsed.device = args[first];
    parsed.data = args[first + 1];
  }
  if (parsed.device.empty()) {
    return bad("DEVICE is empty");
  }
  if (parsed.data.empty()) {
    return bad("DATA is empty");
  }
  return parsed;
}

std::string help_text() {
  return std::string{usage_line} + std::string{usage_body};
}

std::string usage_error(std::string_view problem) {
  // Two lines: the mistake must not scroll away under the help that a
  // caller can ask for with --help.
  return std::string{usage_line} + "mirolet: " + std::string{problem} + "\n";
}

} // namespace mirolet
