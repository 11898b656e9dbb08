/*
 * Turns the argument array into a single Arguments value and builds the help and error texts; it
 * prints nothing and leaves output and exit status to its caller. parse() reads options from left
 * to right: help, version, list and check return as soon as they are met, while a wait and --json
 * are remembered until the loop ends at the first operand. Mistakes come back as bad_usage with a
 * short problem text, which usage_error() can place between the usage line and the help.
 */
#include "cli.hpp"

#include "serial/escape.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

namespace mirolet {
namespace {

// Kept apart from the body so that usage_error() can put the problem between the two.
constexpr std::string_view usage_line = "usage: mirolet DEVICE DATA\n";
// The 86400 in this text is typed out, so it has to be changed by hand along with longest_wait.
constexpr std::string_view usage_body =
    "Send the first byte of DATA to the fan controller on the serial device\n"
    "DEVICE (115200 baud, 8N1, raw) after a one-second wait, and wait until\n"
    "it has been transmitted, for at most 5 seconds.\n"
    "\n"
    "  -w, --wait SECONDS  while DEVICE is busy, missing or not yet\n"
    "                 accessible, try again until it opens or SECONDS (0 to\n"
    "                 86400) have passed since the start; 0 tries once, as\n"
    "                 without this option\n"
    "  -l, --list     list the serial devices present, opening none of them,\n"
    "                 one a line in 12 tab-separated columns, - if empty:\n"
    "                 DEVICE, kernel name, driver, vid:pid, manufacturer,\n"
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
    "SIGINT, SIGTERM, SIGHUP and a SIGALRM set before the run release the\n"
    "line before the run ends by them; a stdout reader that leaves after\n"
    "the first line does not stop the byte.\n"
    "\n"
    "Exit status: 0 sent, 1 failed or timed out (reason on standard error),\n"
    "2 bad usage.\n";

// A whole number of seconds within the accepted range, written in plain
// decimal digits: no sign, no blanks, no fraction, no unit.
std::optional<std::chrono::seconds> wait_seconds(std::string_view text) {
  // from_chars skips no blanks and accepts no plus sign, nor a minus sign for an unsigned type. A
  // number too big for 32 bits comes back as an error, not wrapped round.
  std::uint32_t value = 0;
  const char *const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // The second test refuses leftovers: "5s" parses as 5 but stops before the "s". Empty text fails
  // the first test, and 86401 fails the third.
  if (error != std::errc{} || stop != end || value > longest_wait.count()) {
    return std::nullopt;
  }
  return std::chrono::seconds{value};
}

// Makes a result in which just the action and problem are set; the device, data, wait and json
// fields keep their defaults.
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
    // What follows "--" is no longer an option, so a --json there does not count.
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
  bool json = false;
  // Index 0 is the program's name. An empty span is fine too: the loop does not run, and the size
  // test after it reports the missing operands.
  std::size_t first = 1;
  while (first < args.size()) {
    const std::string_view arg = args[first];
    if (arg == "--") {
      ++first;
      break;
    }
    // A lone "-" is an operand, so it ends the options just as an ordinary path does.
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
      // Looks on both sides: json remembers a --json already passed, and wants_json() searches the
      // rest, which is otherwise ignored.
      parsed.json = json || wants_json(args.subspan(first + 1));
      return parsed;
    }
    if (arg == "-c" || arg == "--check" || arg.starts_with("--check=")) {
      const bool joined = arg.starts_with("--check=");
      // --json between the option and its DEVICE is still the option.
      std::size_t at = first + 1;
      // For "-c --json /dev/ttyUSB0", first is 1 and at moves from 2 to 3, where DEVICE is. In the
      // joined form at stays at first + 1.
      while (!joined && at < args.size() &&
             std::string_view{args[at]} == "--json") {
        ++at;
      }
      if (!joined && at >= args.size()) {
        return bad(std::string{arg} + " takes a DEVICE");
      }
      Arguments parsed = only(Action::check);
      // Eight is the length of "--check=". Nothing after it gives an empty device, which the next
      // test refuses.
      parsed.device = joined ? std::string{arg.substr(8)} : args[at];
      if (parsed.device.empty()) {
        return bad("DEVICE is empty");
      }
      // If at has moved past first + 1, a --json was skipped on the way to DEVICE. The search then
      // starts after DEVICE, or right after the option in the joined form.
      parsed.json = json || at > first + 1 ||
                    wants_json(args.subspan(joined ? first + 1 : at + 1));
      return parsed;
    }
    if (arg == "--json") {
      json = true;
      ++first;
      continue;
    }
    // Tells a missing value from an empty one: a final "-w" leaves this unset, while "--wait="
    // sets it to an empty text that wait_seconds() refuses.
    std::optional<std::string_view> value;
    std::string_view name = arg;
    if (arg == "-w" || arg == "--wait") {
      if (first + 1 < args.size()) {
        value = args[first + 1];
      }
      // May step past the end when the value is missing, but the test of value below returns
      // before the index is used again.
      first += 2;
    } else if (arg.starts_with("--wait=")) {
      name = "--wait";
      value = arg.substr(name.size() + 1);
      first += 1;
    } else {
      return bad("unknown option '" + shown(arg) + "'");
    }
    const std::string range = " takes a whole number of seconds from 0 to " +
                              std::to_string(longest_wait.count());
    if (!value) {
      return bad(std::string{name} + range);
    }
    const auto seconds = wait_seconds(*value);
    if (!seconds) {
      return bad(std::string{name} + range + ", not '" + shown(*value) + "'");
    }
    // A later wait replaces an earlier one: "-w 5 -w 10" waits 10 seconds.
    wait = *seconds;
  }
  // List and check return inside the loop, so getting here with json set means that a run was
  // asked for.
  if (json) {
    return bad("--json goes with --list or --check");
  }
  if (args.size() <= first) {
    return bad("DEVICE and DATA are missing");
  }
  if (args.size() == first + 1) {
    return bad("DATA is missing");
  }
  // The action keeps its default, run. The operands are tested for emptiness because a quoted
  // empty argument still counts in the size tests above.
  Arguments parsed;
  parsed.device = args[first];
  parsed.data = args[first + 1];
  parsed.wait = wait;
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

// The problem goes in unchanged, so text taken from the user must be escaped beforehand, as
// parse() does with shown().
std::string usage_error(std::string_view problem) {
  return std::string{usage_line} + "mirolet: " + std::string{problem} + "\n" +
         std::string{usage_body};
}

} // namespace mirolet
