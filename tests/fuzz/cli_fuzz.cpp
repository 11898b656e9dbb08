// The command line, the input's pieces apart by NUL bytes as the kernel
// passes them. Whatever it holds: a run has a DEVICE and a first byte to
// send and a wait within a day; no option's mistyping becomes a DEVICE;
// and a problem echoed back to the terminal cannot drive it.
#include "fuzz.hpp"
#include "tool/cli.hpp"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  std::vector<std::string> given = fuzz::pieces(fuzz::input(data, size));
  std::vector<char *> argv;
  std::string program = "mirolet";
  argv.push_back(program.data());
  for (std::string &arg : given) {
    argv.push_back(arg.data());
  }
  const mirolet::Arguments parsed = mirolet::parse(argv);
  using mirolet::Action;
  const auto ended = std::find(given.begin(), given.end(), "--");

  switch (parsed.action) {
  case Action::bad_usage: {
    fuzz::require(!parsed.problem.empty(), "bad usage says what is wrong");
    const std::string error = mirolet::usage_error(parsed.problem);
    fuzz::require(error.ends_with("mirolet: " + parsed.problem + "\n"),
                  "the usage error ends with the problem", error);
    fuzz::require(fuzz::nothing_acts(parsed.problem),
                  "a problem holds nothing that acts on a terminal",
                  parsed.problem);
    break;
  }
  case Action::run:
    fuzz::require(!parsed.device.empty() && !parsed.data.empty(),
                  "a run has a DEVICE and DATA", parsed.device);
    fuzz::require(!parsed.json, "a run gives no JSON");
    fuzz::require(parsed.wait.count() >= 0 &&
                      parsed.wait <= mirolet::longest_wait,
                  "the wait is within a day");
    // DEVICE is one of the arguments; one that looks like an option only
    // after "--".
    fuzz::require(std::find(given.begin(), given.end(), parsed.device) !=
                      given.end(),
                  "DEVICE is an argument", parsed.device);
    if (parsed.device.starts_with('-') && parsed.device != "-") {
      fuzz::require(
          ended != given.end() &&
              std::find(ended + 1, given.end(), parsed.device) != given.end(),
          "an option's spelling is a DEVICE only after --", parsed.device);
    }
    break;
  case Action::check:
    fuzz::require(!parsed.device.empty(), "--check has a DEVICE");
    fuzz::require(parsed.problem.empty(), "--check is no problem");
    break;
  case Action::help:
  case Action::version:
  case Action::list:
    fuzz::require(parsed.device.empty() && parsed.problem.empty(),
                  "--help, --version and --list take nothing");
    break;
  }
  if (parsed.action != Action::bad_usage) {
    fuzz::require(parsed.problem.empty(), "only bad usage has a problem",
                  parsed.problem);
  }
  fuzz::require(parsed.json == false || parsed.action == Action::list ||
                    parsed.action == Action::check,
                "only --list and --check give JSON");
  return 0;
}
