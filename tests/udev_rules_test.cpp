// Where the brltty rules are looked for: every directory udev reads rules
// from, in a fake root. Distributions that keep /lib apart from /usr/lib
// (Alpine, with eudev) install them under /lib/udev/rules.d.
#include "host/udev.hpp"

#include "scratch.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace serial {
namespace {

namespace fs = std::filesystem;

class BrlttyRules : public testing::Test {
protected:
  void SetUp() override {
    root_ = scratch_dir("rules");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    if (!root_.empty()) {
      fs::remove_all(root_);
    }
  }
  void rule(const std::string &file, const std::string &text) const {
    const fs::path path = root_ / file.substr(1);
    fs::create_directories(path.parent_path());
    std::ofstream{path} << text;
  }

  fs::path root_;
};

TEST_F(BrlttyRules, AreFoundInEveryDirectoryUdevReads) {
  const std::string by_product =
      "ENV{PRODUCT}==\"403/6001/*\", ENV{BRLTTY_BRAILLE_DRIVER}=\"fs\"\n";
  for (const std::string dir : {"/etc/udev/rules.d", "/run/udev/rules.d",
                                "/usr/lib/udev/rules.d", "/lib/udev/rules.d"}) {
    SCOPED_TRACE(dir);
    const std::string file = dir + "/85-brltty.rules";
    rule(file, "# the FTDI adapters some displays use\n" + by_product);
    EXPECT_EQ(brltty_rule(root_.string(), "0403:6001"), file + ":2");
    EXPECT_EQ(brltty_rule(root_.string(), "1a86:7523"), "");
    fs::remove_all(root_ / dir.substr(1));
  }
}

// Where several directories have a matching rule, the one reported is of
// the first of /etc, /run, /usr/lib and /lib; files without "brltty" in
// their name, or not ending in .rules, are not brltty's.
TEST_F(BrlttyRules, AreReadInOrderAndOnlyFromBrlttysFiles) {
  const std::string by_product = "ENV{PRODUCT}==\"403/6001/*\"\n";
  rule("/lib/udev/rules.d/85-brltty.rules", by_product);
  rule("/usr/lib/udev/rules.d/85-brltty.rules", "\n" + by_product);
  rule("/etc/udev/rules.d/85-brltty.rules", "\n\n" + by_product);
  EXPECT_EQ(brltty_rule(root_.string(), "0403:6001"),
            "/etc/udev/rules.d/85-brltty.rules:3");
  fs::remove_all(root_ / "etc");
  EXPECT_EQ(brltty_rule(root_.string(), "0403:6001"),
            "/usr/lib/udev/rules.d/85-brltty.rules:2");
  fs::remove_all(root_ / "usr");
  rule("/lib/udev/rules.d/60-serial.rules", by_product);
  rule("/lib/udev/rules.d/84-brltty.rules.orig", by_product);
  EXPECT_EQ(brltty_rule(root_.string(), "0403:6001"),
            "/lib/udev/rules.d/85-brltty.rules:1");
}

// An administrator turns a packaged rule off with a file of the same name
// in /etc (a link to /dev/null, or an empty file), or replaces it there:
// udev then reads only that one, and so does the check.
TEST_F(BrlttyRules, AFileOfTheSameNameInEtcHidesThePackagesOne) {
  const std::string by_product = "ENV{PRODUCT}==\"403/6001/*\"\n";
  rule("/usr/lib/udev/rules.d/85-brltty.rules", by_product);
  rule("/lib/udev/rules.d/90-brltty-uinput.rules", by_product);
  fs::create_directories(root_ / "etc/udev/rules.d");
  fs::create_symlink("/dev/null", root_ / "etc/udev/rules.d/85-brltty.rules");
  rule("/run/udev/rules.d/90-brltty-uinput.rules", "# replaced\n");
  EXPECT_EQ(brltty_rule(root_.string(), "0403:6001"), "");
  fs::remove(root_ / "etc/udev/rules.d/85-brltty.rules");
  EXPECT_EQ(brltty_rule(root_.string(), "0403:6001"),
            "/usr/lib/udev/rules.d/85-brltty.rules:1");
}

} // namespace
} // namespace serial
