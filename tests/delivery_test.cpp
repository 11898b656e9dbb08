// What "sent" means per driver, and the decision after a drain, over every
// combination that leads somewhere different.
#include "serial/delivery.hpp"

#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <ostream>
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
    EXPECT_EQ(&delivery_of(entry.driver), &entry) << entry.driver;
  }
}

// Which lines are asked for the transmitter's state after the drain: every
// UART whose drain may give up, and anything unknown, which may be one;
// not the drivers whose own drain is the answer.
TEST(DeliveryLevel, AsksOnlyWhereTheDrainIsNotFinal) {
  const struct {
    const char *driver;
    bool drain_is_final;
  } cases[] = {
      {"serial8250", false},    {"serial", false},
      {"uart-pl011", false},    {"bcm2835-aux-uart", false},
      {"ftdi_sio", true},       {"cp210x", true},
      {"ch341-uart", true},     {"pl2303", true},
      {"cdc_acm", true},        {"", false},
      {"some-new-uart", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(delivery_of(c.driver).drain_is_final, c.drain_is_final)
        << c.driver;
  }
  EXPECT_EQ(delivery_of("some-new-uart").sent, Sent::kernel);
  EXPECT_FALSE(delivery_of("some-new-uart").how.empty());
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
  Decision verdict;
};

void PrintTo(const JudgeCase &c, std::ostream *os) { *os << c.name; }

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
                  Decision::done},
        JudgeCase{"EmptyAtTheBound", Sent::transmitter, empty, 0s,
                  Decision::done},
        JudgeCase{"EmptyPastTheBound", Sent::transmitter, empty, -1ms,
                  Decision::done},
        // Still holding the byte: wait while there is time, then give up.
        JudgeCase{"BusyWithTimeLeft", Sent::transmitter, busy, 1ns,
                  Decision::wait},
        JudgeCase{"BusyAtTheBound", Sent::transmitter, busy, 0s,
                  Decision::timed_out},
        JudgeCase{"BusyPastTheBound", Sent::transmitter, busy, -1s,
                  Decision::timed_out},
        // A driver the table does not know that answers all the same (a
        // serial-core UART by another name) is believed either way.
        JudgeCase{"UnknownDriverEmpty", Sent::kernel, empty, 1s,
                  Decision::done},
        JudgeCase{"UnknownDriverBusy", Sent::kernel, busy, 1s, Decision::wait},
        JudgeCase{"UnknownDriverBusyAtTheBound", Sent::kernel, busy, 0s,
                  Decision::timed_out},
        JudgeCase{"AdapterDriverBusy", Sent::adapter, busy, 1s, Decision::wait},
        // Not a question the driver knows: the drain is all there is, at
        // once, whatever the time and whatever the table says.
        JudgeCase{"PtyNotTty",
                  Sent::kernel,
                  {ENOTTY, false},
                  5s,
                  Decision::cannot_tell},
        JudgeCase{"AcmNotTty",
                  Sent::adapter,
                  {ENOTTY, false},
                  5s,
                  Decision::cannot_tell},
        JudgeCase{"TransmitterDriverNotTty",
                  Sent::transmitter,
                  {ENOTTY, false},
                  5s,
                  Decision::cannot_tell},
        JudgeCase{"TransmitterDriverInvalid",
                  Sent::transmitter,
                  {EINVAL, false},
                  0s,
                  Decision::cannot_tell},
        JudgeCase{"UnknownDriverInvalid",
                  Sent::kernel,
                  {EINVAL, true},
                  5s,
                  Decision::cannot_tell},
        // Any other failure: where the transmitter is known, the answer is
        // owed, so ask again until the bound; elsewhere, nothing is owed.
        JudgeCase{"TransmitterDriverIoErrorWithTimeLeft",
                  Sent::transmitter,
                  {EIO, false},
                  1s,
                  Decision::wait},
        JudgeCase{"TransmitterDriverIoErrorAtTheBound",
                  Sent::transmitter,
                  {EIO, false},
                  0s,
                  Decision::timed_out},
        JudgeCase{"AdapterDriverIoError",
                  Sent::adapter,
                  {EIO, false},
                  1s,
                  Decision::cannot_tell},
        JudgeCase{"UnknownDriverNoDevice",
                  Sent::kernel,
                  {ENODEV, false},
                  1s,
                  Decision::cannot_tell}),
    [](const testing::TestParamInfo<JudgeCase> &info) {
      return std::string{info.param.name};
    });

} // namespace
} // namespace serial
