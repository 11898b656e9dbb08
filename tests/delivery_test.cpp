// What "sent" means per driver, and the decision after a drain, over every
// combination that leads somewhere different.
#include "serial/delivery.hpp"

#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>
#include <set>
#include <string>

namespace serial {
namespace {

using namespace std::chrono_literals;

// Every driver the table must know, written out here from the drivers'
// own behaviour rather than read from the table: what "sent" means on it,
// as the README's table says it, and whether its drain is the answer (the
// USB adapters' and ftdi_sio's) or the transmitter is asked after it (the
// serial-core UARTs, whose drain may give up).
struct Known {
  const char *driver;
  Sent sent;
  bool drain_is_final;
  const char *meaning;
};

constexpr Known known[] = {
    {"serial8250", Sent::transmitter, false, "left the transmitter"},
    {"serial", Sent::transmitter, false, "left the transmitter"},
    {"of_serial", Sent::transmitter, false, "left the transmitter"},
    {"dw-apb-uart", Sent::transmitter, false, "left the transmitter"},
    {"omap8250", Sent::transmitter, false, "left the transmitter"},
    {"bcm2835-aux-uart", Sent::transmitter, false, "left the transmitter"},
    {"uart-pl011", Sent::transmitter, false, "left the transmitter"},
    {"sbsa-uart", Sent::transmitter, false, "left the transmitter"},
    {"imx-uart", Sent::transmitter, false, "left the transmitter"},
    {"meson_uart", Sent::transmitter, false, "left the transmitter"},
    {"ftdi_sio", Sent::transmitter, true, "left the transmitter"},
    {"cp210x", Sent::adapter, true, "accepted by the adapter"},
    {"ch341-uart", Sent::adapter, true, "accepted by the adapter"},
    {"pl2303", Sent::adapter, true, "accepted by the adapter"},
    {"cdc_acm", Sent::adapter, true, "accepted by the adapter"},
};

TEST(DeliveryLevel, NamesWhatSentMeansForEachDriver) {
  for (const Known &k : known) {
    EXPECT_EQ(delivery_level(k.driver), k.sent) << k.driver;
    EXPECT_EQ(delivery_of(k.driver).sent, k.sent) << k.driver;
    EXPECT_EQ(delivery_of(k.driver).driver, k.driver);
    EXPECT_EQ(delivery_of(k.driver).drain_is_final, k.drain_is_final)
        << k.driver;
    EXPECT_EQ(describe(delivery_level(k.driver)), k.meaning) << k.driver;
  }
  // A pseudo-terminal has no driver in sysfs; unknown names promise
  // nothing, nor do near misses of known ones, and each is asked after the
  // drain, as it may be a UART.
  for (const char *other : {"", "usbserial_generic", "ftdi", "Serial",
                            "cdc-acm", "serial8250 ", "some-new-uart"}) {
    EXPECT_EQ(delivery_level(other), Sent::kernel) << other;
    EXPECT_FALSE(delivery_of(other).drain_is_final) << other;
    EXPECT_FALSE(delivery_of(other).how.empty()) << other;
    EXPECT_EQ(describe(delivery_level(other)), "handed to the kernel") << other;
  }
}

// The table holds exactly the drivers above, once each, each with its
// reason: a driver added to it must be added here, with what it means.
TEST(DeliveryLevel, TableHoldsEachKnownDriverOnceWithAReason) {
  std::set<std::string> expected;
  for (const Known &k : known) {
    expected.insert(k.driver);
  }
  std::set<std::string> seen;
  for (const DriverDelivery &entry : delivery_table()) {
    EXPECT_TRUE(seen.insert(std::string{entry.driver}).second) << entry.driver;
    EXPECT_FALSE(entry.how.empty()) << entry.driver;
    EXPECT_EQ(&delivery_of(entry.driver), &entry) << entry.driver;
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(delivery_table().size(), std::size(known));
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
