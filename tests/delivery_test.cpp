// What "sent" means per driver, and the decision after a drain, over every
// combination that leads somewhere different.
#include "serial/delivery.hpp"

#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace serial {
namespace {

using namespace std::chrono_literals;

TEST(DeliveryLevel, NamesWhatSentMeansForEachDriver) {
  const struct {
    const char *driver;
    Sent sent;
  } cases[] = {
      // Names as the kernel's drivers register them, as sysfs shows them.
      {"serial8250", Sent::transmitter},
      {"serial", Sent::transmitter},
      {"of_serial", Sent::transmitter},
      {"dw-apb-uart", Sent::transmitter},
      {"bcm2835-aux-uart", Sent::transmitter},
      {"uart-pl011", Sent::transmitter},
      {"ftdi_sio", Sent::transmitter},
      {"cp210x", Sent::adapter},
      {"ch341-uart", Sent::adapter},
      {"pl2303", Sent::adapter},
      {"cdc_acm", Sent::adapter},
      // A pseudo-terminal has no driver in sysfs; unknown names promise
      // nothing, nor do near misses of known ones.
      {"", Sent::kernel},
      {"usbserial_generic", Sent::kernel},
      {"ftdi", Sent::kernel},
      {"Serial", Sent::kernel},
      {"cdc-acm", Sent::kernel},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(delivery_level(c.driver), c.sent) << c.driver;
  }
}

TEST(DeliveryLevel, TableHasOneEntryPerDriverAndAReasonForEach) {
  std::set<std::string> seen;
  for (const DriverDelivery &entry : delivery_table()) {
    EXPECT_TRUE(seen.insert(std::string{entry.driver}).second) << entry.driver;
    EXPECT_FALSE(entry.how.empty()) << entry.driver;
    EXPECT_EQ(delivery_level(entry.driver), entry.sent) << entry.driver;
  }
}

TEST(DeliveryLevel, DescribesEachLevel) {
  EXPECT_EQ(describe(Sent::transmitter), "left the transmitter");
  EXPECT_EQ(describe(Sent::adapter), "accepted by the adapter");
  EXPECT_EQ(describe(Sent::kernel), "handed to the kernel");
}

struct JudgeCase {
  const char *name;
  Sent level;
  LsrAnswer answer;
  std::chrono::nanoseconds left;
  Verdict verdict;
};

constexpr LsrAnswer empty{0, true};
constexpr LsrAnswer busy{0, false};

class Judge : public testing::TestWithParam<JudgeCase> {};

TEST_P(Judge, DecidesAfterTheDrain) {
  const JudgeCase &c = GetParam();
  EXPECT_EQ(judge(c.level, c.answer, c.left), c.verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Judge,
    testing::Values(
        // The transmitter says empty: done, even with no time left, since
        // the answer came in time.
        JudgeCase{"EmptyWithTimeLeft", Sent::transmitter, empty, 4s,
                  Verdict::done},
        JudgeCase{"EmptyAtTheBound", Sent::transmitter, empty, 0s,
                  Verdict::done},
        JudgeCase{"EmptyPastTheBound", Sent::transmitter, empty, -1ms,
                  Verdict::done},
        // Still holding the byte: wait while there is time, then give up.
        JudgeCase{"BusyWithTimeLeft", Sent::transmitter, busy, 1ns,
                  Verdict::wait},
        JudgeCase{"BusyAtTheBound", Sent::transmitter, busy, 0s,
                  Verdict::timed_out},
        JudgeCase{"BusyPastTheBound", Sent::transmitter, busy, -1s,
                  Verdict::timed_out},
        // A driver the table does not know that answers all the same (a
        // serial-core UART by another name) is believed either way.
        JudgeCase{"UnknownDriverEmpty", Sent::kernel, empty, 1s, Verdict::done},
        JudgeCase{"UnknownDriverBusy", Sent::kernel, busy, 1s, Verdict::wait},
        JudgeCase{"UnknownDriverBusyAtTheBound", Sent::kernel, busy, 0s,
                  Verdict::timed_out},
        JudgeCase{"AdapterDriverBusy", Sent::adapter, busy, 1s, Verdict::wait},
        // Not a question the driver knows: the drain is all there is, at
        // once, whatever the time and whatever the table says.
        JudgeCase{"PtyNotTty",
                  Sent::kernel,
                  {ENOTTY, false},
                  5s,
                  Verdict::cannot_tell},
        JudgeCase{"AcmNotTty",
                  Sent::adapter,
                  {ENOTTY, false},
                  5s,
                  Verdict::cannot_tell},
        JudgeCase{"TransmitterDriverNotTty",
                  Sent::transmitter,
                  {ENOTTY, false},
                  5s,
                  Verdict::cannot_tell},
        JudgeCase{"TransmitterDriverInvalid",
                  Sent::transmitter,
                  {EINVAL, false},
                  0s,
                  Verdict::cannot_tell},
        JudgeCase{"UnknownDriverInvalid",
                  Sent::kernel,
                  {EINVAL, true},
                  5s,
                  Verdict::cannot_tell},
        // Any other failure: where the transmitter is known, the answer is
        // owed, so ask again until the bound; elsewhere, nothing is owed.
        JudgeCase{"TransmitterDriverIoErrorWithTimeLeft",
                  Sent::transmitter,
                  {EIO, false},
                  1s,
                  Verdict::wait},
        JudgeCase{"TransmitterDriverIoErrorAtTheBound",
                  Sent::transmitter,
                  {EIO, false},
                  0s,
                  Verdict::timed_out},
        JudgeCase{"AdapterDriverIoError",
                  Sent::adapter,
                  {EIO, false},
                  1s,
                  Verdict::cannot_tell},
        JudgeCase{"UnknownDriverNoDevice",
                  Sent::kernel,
                  {ENODEV, false},
                  1s,
                  Verdict::cannot_tell}),
    [](const testing::TestParamInfo<JudgeCase> &info) {
      return std::string{info.param.name};
    });

} // namespace
} // namespace serial
