#pragma once

// Where a test makes its fixture directory. ctest gives every test the
// same $MIROLET_SCRATCH, a directory that a fixture test makes before the
// first test and removes after the last, however the tests in between
// ended: one killed by ctest's timeout cannot run its TearDown, and would
// otherwise leave its tree (a FIFO, files of other users) in /tmp for good.
// Run outside ctest, or where that directory is missing or not this
// user's own, the fixture goes in /tmp and the test's TearDown removes it.
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

// A new directory named mirolet-WHAT-XXXXXX, mode 0700, or an empty path
// if none could be made.
inline std::filesystem::path scratch_dir(std::string_view what) {
  std::string base = "/tmp";
  if (const char *given = std::getenv("MIROLET_SCRATCH");
      given != nullptr && *given == '/') {
    struct stat status {};
    if (::lstat(given, &status) == 0 && S_ISDIR(status.st_mode) &&
        status.st_uid == ::geteuid()) {
      base = given;
    }
  }
  std::string pattern = base + "/mirolet-" + std::string{what} + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return {};
  }
  return pattern;
}
