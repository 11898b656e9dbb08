#pragma once

// A small fake root for the readers of sysfs, udev, /proc and /dev: laid
// out as the kernel and udev lay out the real ones, in a directory of its
// own that the test removes.
#include "render.hpp"
#include "serial/ports.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace serial {

namespace fs = std::filesystem;

// What a command printed to its standard output when fed input on its
// standard input; its exit status in status.
inline std::string filtered(const std::string &command,
                            const std::string &input, int &status) {
  std::array<char, 32> name{"/tmp/mirolet-json-XXXXXX"};
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    status = -1;
    return {};
  }
  const bool written = ::write(fd, input.data(), input.size()) ==
                       static_cast<ssize_t>(input.size());
  ::close(fd);
  std::string output;
  std::FILE *pipe =
      written ? ::popen((command + " < " + name.data()).c_str(), "r") : nullptr;
  if (pipe == nullptr) {
    status = -1;
  } else {
    std::array<char, 4096> buffer{};
    for (std::size_t got = 0;
         (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
      output.append(buffer.data(), got);
    }
    status = ::pclose(pipe);
  }
  ::unlink(name.data());
  return output;
}

// Debian's Python: a python3 found first on the path may be a version
// manager's shim that takes seconds to start.
inline std::string python() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3"
                                                 : "python3";
}

// The string columns of a --list --json document, as each of Python's json
// and jq reads them, must be the text lines' first nine columns and the
// twelfth ("-" for null), byte for byte.
inline void expect_json_gives_columns(const std::string &json,
                                      const std::vector<std::string> &lines) {
  std::string expected;
  for (const std::string &line : lines) {
    std::vector<std::string> columns;
    std::size_t at = 0;
    for (std::size_t tab = 0; tab != std::string::npos; at = tab + 1) {
      tab = line.find('\t', at);
      columns.push_back(line.substr(at, tab - at));
    }
    for (int i = 0; i < 9; ++i) {
      expected += columns.at(static_cast<std::size_t>(i)) + "\t";
    }
    expected += columns.at(11) + "\n";
  }
  const std::string keys =
      "path name driver usb_id manufacturer product serial uart no_access";
  const std::string python_json =
      python() +
      " -c 'import json, sys\n"
      "for d in json.load(sys.stdin)[\"devices\"]:\n"
      "    fields = [d[k] if d[k] is not None else \"-\" for k in \"" +
      keys +
      "\".split()]\n"
      "    fields.append(\"console\" if d[\"console\"] else \"-\")\n"
      "    sys.stdout.buffer.write((\"\\t\".join(fields) + "
      "\"\\n\").encode())'";
  const std::string jq =
      "jq -r '.devices[] | [.path, .name, .driver, .usb_id, .manufacturer, "
      ".product, .serial, .uart, .no_access, (if .console then \"console\" "
      "else null end)] | map(. // \"-\") | join(\"\\t\")'";
  for (const std::string &parser : {python_json, jq}) {
    int status = 0;
    EXPECT_EQ(filtered(parser, json, status), expected) << parser << "\n"
                                                        << json;
    EXPECT_EQ(status, 0) << parser << "\n" << json;
  }
}

class FakeTree : public testing::Test {
protected:
  void SetUp() override {
    std::array<char, 32> pattern{"/tmp/mirolet-sys-XXXXXX"};
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern.data();
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path &file, const std::string &text) {
    fs::create_directories(file.parent_path());
    std::ofstream{file} << text << "\n";
  }

  // A device directory under /sys/devices, bound to driver on bus.
  fs::path device(const std::string &path, const std::string &bus = "",
                  const std::string &driver = "") {
    const fs::path dir = root_ / "sys/devices" / path;
    fs::create_directories(dir);
    if (!bus.empty()) {
      fs::create_directories(root_ / "sys/bus" / bus / "drivers" / driver);
      fs::create_directory_symlink(
          fs::relative(root_ / "sys/bus" / bus / "drivers" / driver, dir),
          dir / "driver");
      fs::create_directory_symlink(fs::relative(root_ / "sys/bus" / bus, dir),
                                   dir / "subsystem");
    }
    return dir;
  }

  // /sys/class/tty/NAME, its device link (none for virtual consoles), its
  // serial-core type if given, and the node /dev/NAME.
  void tty(const std::string &name, const fs::path &device_dir,
           const std::string &type = "") {
    const fs::path dir = root_ / "sys/class/tty" / name;
    fs::create_directories(dir);
    if (!device_dir.empty()) {
      fs::create_directory_symlink(fs::relative(device_dir, dir),
                                   dir / "device");
    }
    if (!type.empty()) {
      write(dir / "type", type);
    }
    write(root_ / "dev" / name, "");
  }

  void usb_strings(const fs::path &dir, const std::string &vendor,
                   const std::string &product_id,
                   const std::string &manufacturer, const std::string &product,
                   const std::string &serial) {
    write(dir / "idVendor", vendor);
    write(dir / "idProduct", product_id);
    write(dir / "manufacturer", manufacturer);
    write(dir / "product", product);
    write(dir / "serial", serial);
  }

  void link(const std::string &dir, const std::string &name,
            const std::string &tty) {
    fs::create_directories(root_ / "dev/serial" / dir);
    fs::create_symlink("../../" + tty, root_ / "dev/serial" / dir / name);
  }

  // The listing's text lines. Its JSON is checked on the way: it must
  // parse with Python's json and with jq, and give back each text column.
  std::vector<std::string> listing() const {
    const auto ports = list_ports(root_.string());
    std::vector<std::string> lines;
    for (const Port &port : ports) {
      lines.push_back(mirolet::list_line(port));
    }
    expect_json_gives_columns(mirolet::list_json(ports), lines);
    return lines;
  }

  fs::path root_;
};

} // namespace serial
