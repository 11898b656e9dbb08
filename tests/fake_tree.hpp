#pragma once

// A small fake root for the readers of sysfs, udev, /proc and /dev: laid
// out as the kernel and udev lay out the real ones, in a directory of its
// own that the test removes.
#include "scratch.hpp"
#include "serial/ports.hpp"
#include "tool/check.hpp"
#include "tool/render.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/sysmacros.h>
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

// The --check JSON report, read back by Python's json, gives the text
// report's lines, byte for byte, and every other field as the report has
// it: each string as shown(), the counts as numbers.
inline void expect_json_gives_text(const mirolet::CheckReport &report) {
  int status = 0;
  const std::string back = filtered(
      python() +
          " -c 'import json, sys\n"
          "r = json.load(sys.stdin)\n"
          "out = \"\"\n"
          "for f in r[\"findings\"]:\n"
          "    out += f[\"level\"] + \": \" + f[\"topic\"] + \": \" + "
          "f[\"text\"]\n"
          "    out += (\"; fix: \" + f[\"fix\"]) if f[\"fix\"] is not "
          "None else \"\"\n"
          "    out += \"\\n\"\n"
          "out += \"verdict: \" + r[\"verdict\"] + \"\\n\"\n"
          "for k in \"device node name driver sent\".split():\n"
          "    out += k + (\" null\" if r[k] is None else \"=\" + r[k]) + "
          "\"\\n\"\n"
          "for u in r[\"unseen\"]:\n"
          "    out += \"unseen=\" + u + \"\\n\"\n"
          "out += \"problems=%d status=%d\\n\" % (r[\"problems\"], "
          "r[\"status\"])\n"
          "out += \"keys=\" + \" \".join(sorted(r)) + \"\\n\"\n"
          "sys.stdout.buffer.write(out.encode())'",
      mirolet::check_json(report), status);
  EXPECT_EQ(status, 0) << mirolet::check_json(report);
  std::string expected = mirolet::check_text(report);
  for (const auto &[key, value] : {std::pair{"device", &report.device},
                                   {"node", &report.node},
                                   {"name", &report.name},
                                   {"driver", &report.driver},
                                   {"sent", &report.sent}}) {
    // An empty string is null.
    expected += std::string{key} +
                (value->empty() ? " null" : "=" + mirolet::shown(*value)) +
                "\n";
  }
  for (const std::string &unseen : report.unseen) {
    expected += "unseen=" + mirolet::shown(unseen) + "\n";
  }
  const auto problems = std::count_if(
      report.findings.begin(), report.findings.end(), [](const auto &f) {
        return f.level == mirolet::Finding::Level::problem;
      });
  expected += "problems=" + std::to_string(problems) +
              " status=" + std::to_string(problems == 0 ? 0 : 1) + "\n";
  expected += "keys=device driver findings name node problems sent status "
              "unseen verdict\n";
  EXPECT_EQ(back, expected) << mirolet::check_json(report);
}

// A finding a case expects: its level, topic, and a piece of its text or
// fix.
struct Expected {
  mirolet::Finding::Level level;
  std::string topic;
  std::string piece;
};

// The report has each finding expected, and the problems' topics are these,
// in order: nothing else may be one. Its status and verdict say the same,
// and its JSON gives its text.
inline void expect_report(const mirolet::CheckReport &report,
                          const std::vector<Expected> &expected,
                          const std::vector<std::string> &problems) {
  const std::string text = mirolet::check_text(report);
  for (const Expected &e : expected) {
    const bool found = std::any_of(
        report.findings.begin(), report.findings.end(), [&](const auto &f) {
          return f.level == e.level && f.topic == e.topic &&
                 (f.text + "; fix: " + f.fix).find(e.piece) !=
                     std::string::npos;
        });
    EXPECT_TRUE(found) << e.topic << ": " << e.piece << "\n" << text;
  }
  std::vector<std::string> found;
  for (const auto &f : report.findings) {
    if (f.level == mirolet::Finding::Level::problem) {
      found.push_back(f.topic);
    }
  }
  EXPECT_EQ(found, problems) << text;
  EXPECT_EQ(mirolet::check_status(report), problems.empty() ? 0 : 1);
  EXPECT_NE(text.find(problems.empty() ? "verdict: nothing this check can "
                                         "see stands between you and "
                                       : "verdict: "),
            std::string::npos)
      << text;
  // Exclusive mode is what no check of a line can see; a device that is
  // no line (a "node" problem that ends the check) has none to ask about.
  const bool line =
      std::find(problems.begin(), problems.end(), "node") == problems.end();
  const std::string excl =
      "exclusive mode (TIOCEXCL) set by a holder (only an open tells)";
  EXPECT_EQ(std::count(report.unseen.begin(), report.unseen.end(), excl),
            line ? 1 : 0)
      << text;
  EXPECT_EQ(text.find("what this check cannot see:") != std::string::npos &&
                text.find(excl) != std::string::npos,
            line)
      << text;
  expect_json_gives_text(report);
}

class FakeTree : public testing::Test {
protected:
  void SetUp() override {
    root_ = scratch_dir("sys");
    ASSERT_FALSE(root_.empty());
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

  // The device tree's model string, NUL-terminated as the kernel shows
  // it, at dir: /proc/device-tree, or the place that links to.
  void model(const std::string &text,
             const std::string &dir = "proc/device-tree") const {
    fs::create_directories(root_ / dir);
    std::ofstream{root_ / dir / "model", std::ios::binary} << text << '\0';
  }

  // A serial line NAME on the hardware at device_dir, as sysfs has it
  // (tty(), its class and its number in /sys/dev/char), with the device
  // number of the pseudo-terminal pts and /dev/NAME leading to pts: a
  // character device that any user may examine, made without root.
  void pty_line(const std::string &name, const fs::path &device_dir,
                const std::string &type, const std::string &pts, dev_t number) {
    tty(name, device_dir, type);
    const fs::path class_dir = root_ / "sys/class/tty" / name;
    fs::create_directory_symlink("../../tty", class_dir / "subsystem");
    fs::create_directories(root_ / "sys/dev/char");
    fs::create_directory_symlink("../../class/tty/" + name,
                                 root_ / "sys/dev/char" /
                                     (std::to_string(major(number)) + ":" +
                                      std::to_string(minor(number))));
    fs::remove(root_ / "dev" / name);
    fs::create_symlink(pts, root_ / "dev" / name);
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
