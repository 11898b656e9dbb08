// A run that cannot have the line: each reason an open fails, and a line
// that another run holds.
#include "harness.hpp"
#include "scratch.hpp"

#include <sys/file.h>
#include <sys/ioctl.h>

namespace {

// What a failing open meets: a scratch directory, a pseudo-terminal, and
// another holder of it if the case sets one up.
struct Scene {
  std::filesystem::path dir;
  Pty pty;
  Fd holder;
};

struct OpenFailureCase {
  const char *name;
  // Prepares the scene; gives the run's arguments and how it is started.
  Options (*setup)(Scene &);
  std::string text;
  // The tool's own open of the pseudo-terminal succeeded: whatever it
  // claimed or locked must be let go again.
  bool opened = false;
  // Another holder was in the way, or the device is no line: the
  // pseudo-terminal's attributes must be as before.
  bool untouched = false;
  // Another holder's exclusive use must still be in place afterwards.
  bool claim_left = false;
  bool needs_root = false;
  // Relies on an ioctl that qemu-user has no table entry for.
  bool native_only = false;
};
void PrintTo(const OpenFailureCase &c, std::ostream *os) { *os << c.name; }

// As picocom, tio or pyserial hold a line.
void hold(Scene &scene, int operation) {
  scene.holder =
      Fd{::open(scene.pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)};
  EXPECT_EQ(::flock(scene.holder.get(), operation | LOCK_NB), 0);
}

class OpenFailure : public testing::TestWithParam<OpenFailureCase> {
protected:
  void SetUp() override {
    if (GetParam().needs_root && !root()) {
      GTEST_SKIP() << needs_root;
    }
    if (GetParam().native_only && !emulator_command().empty()) {
      GTEST_SKIP() << "qemu-user answers TIOCGEXCL with an error instead of "
                      "passing it on; the native suite shows it on a real "
                      "kernel";
    }
    scene_.dir = scratch_dir("dir");
    ASSERT_FALSE(scene_.dir.empty());
  }
  void TearDown() override {
    if (!scene_.dir.empty()) {
      std::filesystem::remove_all(scene_.dir);
    }
  }

  Scene scene_;
};

TEST_P(OpenFailure, ReportsOneStampedLineAndExitsOne) {
  const OpenFailureCase &c = GetParam();
  Pty &pty = scene_.pty;
  const Options options = c.setup(scene_);
  const termios before = pty.attributes();
  const Outcome outcome = run(options);

  EXPECT_EQ(exit_code(outcome.status), 1) << outcome.err;
  EXPECT_EQ(outcome.out, line1(options.args[0], "x") + "\n");
  expect_stamped(outcome.err, c.text);
  EXPECT_EQ(pty.received(), "");
  if (c.untouched) {
    EXPECT_TRUE(same_attributes(pty.attributes(), before))
        << "the run changed a line that is not its to change";
  }
  if (c.claim_left) {
    EXPECT_FALSE(others_can_open(pty.path))
        << "the run cleared another holder's claim";
    ::ioctl(pty.slave.get(), TIOCNXCL);
  }
  if (c.opened) {
    (void)scene_.holder.close();
    EXPECT_FALSE(locked(pty.path)) << "a failed open left the line locked";
    EXPECT_TRUE(others_can_open(pty.path))
        << "a failed open left the line claimed";
  }
}

constexpr const char *own_terminal =
    "Invalid serial port: the caller's own terminal";

INSTANTIATE_TEST_SUITE_P(
    Devices, OpenFailure,
    testing::Values(
        OpenFailureCase{.name = "missing",
                        .setup = [](Scene &s) -> Options {
                          return {.args = {s.dir / "ttyUSB9", "x"}};
                        },
                        .text = "no such file or directory"},
        OpenFailureCase{.name = "directory",
                        .setup = [](Scene &s) -> Options {
                          return {.args = {s.dir, "x"}};
                        },
                        .text = "is a directory"},
        OpenFailureCase{.name = "not_a_terminal",
                        .setup = [](Scene &) -> Options {
                          return {.args = {"/dev/null", "x"}};
                        },
                        .text = "Invalid serial port: error getting term "
                                "settings: " +
                                not_a_tty},
        OpenFailureCase{
            .name = "permission",
            .setup = [](Scene &s) -> Options {
              // No bits at all: even the owner is refused.
              ::fchmod(s.pty.slave.get(), 0);
              return {.args = {s.pty.path, "x"}, .user = ordinary_user()};
            },
            .text = "Permission denied"},
        OpenFailureCase{
            .name = "claimed",
            .setup = [](Scene &s) -> Options {
              ::ioctl(s.pty.slave.get(), TIOCEXCL);
              return {.args = {s.pty.path, "x"}, .user = ordinary_user()};
            },
            .text = "Serial port busy",
            .untouched = true,
            .claim_left = true},
        OpenFailureCase{.name = "claimed_open_to_root",
                        .setup = [](Scene &s) -> Options {
                          // Root gets past TIOCEXCL in the kernel; the tool
                          // must look.
                          ::ioctl(s.pty.slave.get(), TIOCEXCL);
                          return {.args = {s.pty.path, "x"}};
                        },
                        .text = "Serial port busy",
                        .untouched = true,
                        .claim_left = true,
                        .needs_root = true,
                        .native_only = true},
        OpenFailureCase{.name = "locked",
                        .setup = [](Scene &s) -> Options {
                          hold(s, LOCK_EX);
                          return {.args = {s.pty.path, "x"}};
                        },
                        .text = "Serial port busy",
                        .opened = true,
                        .untouched = true},
        OpenFailureCase{.name = "locked_shared",
                        .setup = [](Scene &s) -> Options {
                          hold(s, LOCK_SH);
                          return {.args = {s.pty.path, "x"}};
                        },
                        .text = "Serial port busy",
                        .opened = true,
                        .untouched = true},
        OpenFailureCase{.name = "no_descriptor_for_pipe",
                        .setup = [](Scene &s) -> Options {
                          // Three standard descriptors and the pipe leave
                          // none for the device: found out before it is
                          // opened, and told as the pipe's failure.
                          return {.args = {s.pty.path, "x"}, .max_files = 5};
                        },
                        .text = "Invalid serial port: error opening "
                                "signaling pipe: " +
                                no_descriptors,
                        .untouched = true},
        OpenFailureCase{.name = "no_descriptor_at_all",
                        .setup = [](Scene &s) -> Options {
                          return {.args = {s.pty.path, "x"}, .max_files = 4};
                        },
                        .text = "Invalid serial port: error opening "
                                "signaling pipe: " +
                                no_descriptors,
                        .untouched = true},
        OpenFailureCase{.name = "own_terminal_by_its_name",
                        .setup = [](Scene &s) -> Options {
                          return {.args = {s.pty.path, "x"},
                                  .controlling_terminal = s.pty.path};
                        },
                        .text = own_terminal,
                        .opened = true,
                        .untouched = true},
        OpenFailureCase{.name = "own_terminal_as_dev_tty",
                        .setup = [](Scene &s) -> Options {
                          return {.args = {"/dev/tty", "x"},
                                  .controlling_terminal = s.pty.path};
                        },
                        .text = own_terminal,
                        .untouched = true},
        OpenFailureCase{.name = "pseudo_terminal_master",
                        .setup = [](Scene &) -> Options {
                          return {.args = {"/dev/ptmx", "x"}};
                        },
                        .text = "Invalid serial port: a pseudo-terminal "
                                "master, with nothing on its other side"}),
    [](const auto &info) { return std::string{info.param.name}; });

// Who starts the second run while the first holds the line: an ordinary
// user is kept out by the kernel, root only by the tool itself.
class SecondRun : public testing::TestWithParam<bool> {};

TEST_P(SecondRun, IsRefusedWhileTheFirstHoldsTheLine) {
  const bool as_root = GetParam();
  if (as_root && !root()) {
    GTEST_SKIP() << needs_root;
  }
  Pty pty;
  Child first{{.args = {pty.path, "1"}}};
  ASSERT_NO_FATAL_FAILURE(expect_waiting(first, pty.path, "1"));

  const Outcome second =
      run({.args = {pty.path, "2"},
           .user = as_root ? std::nullopt : ordinary_user()});
  EXPECT_EQ(exit_code(second.status), 1);
  expect_stamped(second.err, "Serial port busy");

  const Outcome first_outcome = first.finish();
  EXPECT_EQ(exit_code(first_outcome.status), 0) << first_outcome.err;
  EXPECT_EQ(pty.received(1s), "1");

  const Outcome third = run({.args = {pty.path, "3"}, .user = ordinary_user()});
  EXPECT_EQ(exit_code(third.status), 0) << third.err;
  EXPECT_EQ(pty.received(1s), "3");
}

INSTANTIATE_TEST_SUITE_P(Users, SecondRun, testing::Values(false, true),
                         [](const auto &info) {
                           return info.param ? "root" : "ordinary_user";
                         });

TEST(Run, OfTwoRunsStartedTogetherOnlyOneReachesTheLine) {
  Pty pty;
  Child a{{.args = {pty.path, "a"}}};
  Child b{{.args = {pty.path, "b"}}};
  const Outcome first = a.finish();
  const Outcome second = b.finish();
  EXPECT_EQ(exit_code(first.status) + exit_code(second.status), 1)
      << first.err << second.err;
  const std::string busy_err =
      exit_code(first.status) == 1 ? first.err : second.err;
  expect_stamped(busy_err, "Serial port busy");
  EXPECT_EQ(pty.received(1s).size(), 1U);
}

} // namespace
