#pragma once

// A JSON document that the tool wrote, read back by Python's json.
#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

// Every leaf of the document, one line each, "PATH=VALUE" with the value as
// JSON (strings with their quotes, non-ASCII as it is), sorted; an empty
// array or object is a leaf of its own. The bytes must decode as UTF-8
// strictly: a parser that replaces invalid bytes, or Python's own standard
// input in the C locale, would let invalid JSON through.
inline std::vector<std::string> json_leaves(const std::string &json) {
  std::array<char, 32> name{"/tmp/mirolet-leaves-XXXXXX"};
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp";
    return {};
  }
  const bool written = ::write(fd, json.data(), json.size()) ==
                       static_cast<ssize_t>(json.size());
  ::close(fd);
  EXPECT_TRUE(written);
  // Debian's Python: a python3 found first on the path may be a version
  // manager's shim that takes seconds to start.
  const std::string python =
      ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const std::string command =
      python +
      " -c 'import json, sys\n"
      "doc = json.loads(sys.stdin.buffer.read().decode(\"utf-8\"))\n"
      "lines = []\n"
      "def walk(path, v):\n"
      "    if isinstance(v, dict) and v:\n"
      "        for k in v: walk(path + \".\" + k, v[k])\n"
      "    elif isinstance(v, list) and v:\n"
      "        for i, e in enumerate(v): walk(path + \"[%d]\" % i, e)\n"
      "    else:\n"
      "        lines.append(path + \"=\" + json.dumps(v, "
      "ensure_ascii=False))\n"
      "walk(\"\", doc)\n"
      "sys.stdout.buffer.write(\"\".join(l + \"\\n\" for l in "
      "sorted(lines)).encode())' < " +
      name.data();
  std::string out;
  int status = -1;
  if (std::FILE *pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    for (std::size_t got = 0;
         (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
      out.append(buffer.data(), got);
    }
    status = ::pclose(pipe);
  }
  ::unlink(name.data());
  EXPECT_EQ(status, 0) << "not JSON, or not UTF-8:\n" << json;
  std::vector<std::string> lines;
  std::istringstream text{out};
  for (std::string line; std::getline(text, line);) {
    lines.push_back(line);
  }
  return lines;
}
