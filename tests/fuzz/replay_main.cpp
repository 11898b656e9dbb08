// The harnesses without libFuzzer: each file of the corpus directories (or
// each file) named on the command line is fed to LLVMFuzzerTestOneInput
// once, in name order, its name said first so that a failing property or a
// sanitizer's report names the input. Fails if there was no input at all.
#include "fuzz.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

int main(int argc, char **argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path given{argv[i]};
    if (fs::is_directory(given)) {
      for (const auto &entry : fs::directory_iterator{given}) {
        if (entry.is_regular_file()) {
          files.push_back(entry.path());
        }
      }
    } else {
      files.push_back(given);
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no input to replay\n");
    return 1;
  }
  for (const fs::path &file : files) {
    std::fprintf(stderr, "replaying %s\n", file.c_str());
    std::ifstream stream{file, std::ios::binary};
    if (!stream) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    const std::string bytes{std::istreambuf_iterator<char>{stream}, {}};
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()),
                           bytes.size());
  }
  std::fprintf(stderr, "%zu inputs replayed\n", files.size());
  return 0;
}
