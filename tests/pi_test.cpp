// Raspberry Pis as fake trees: the model string, the UARTs as sysfs shows
// them on each model (their drivers and addresses, real pseudo-terminals
// as their nodes) and Raspberry Pi OS's /dev/serial0 and serial1. For each
// tree, what --check says of its devices and what --list shows. The
// expected texts follow Raspberry Pi's UART documentation per model.
#include "fake_tree.hpp"
#include "pty.hpp"
#include "serial/pi.hpp"
#include "tool/check.hpp"

#include <algorithm>
#include <list>

namespace serial {
namespace {

using Level = mirolet::Finding::Level;

// A UART as sysfs has it: the hardware under /sys/devices, its bus and
// driver, serial-core's type, and Linux 6.5's serial-base port devices
// between the hardware and the tty, where the kernel is that new.
struct Uart {
  std::string name;
  std::string hardware;
  std::string bus;
  std::string driver;
  std::string type; // "32" (PORT_AMBA), "3" (PORT_16550), "4" (16550A)
  bool serial_base = false;
};

struct Tree {
  std::string model; // "" for a machine without a device tree
  std::vector<Uart> uarts;
  // serial0 and serial1 as Raspberry Pi OS's udev rule links them.
  std::vector<std::pair<std::string, std::string>> aliases;
  std::string model_dir = "proc/device-tree"; // where the model file is
};

// --check on one device of the tree: the findings expected, every pi_uart
// one among them, and the problems' topics.
struct Probe {
  std::string device; // under the tree's /dev
  std::vector<Expected> expected;
  std::vector<std::string> problems = {};
};

struct PiCase {
  const char *name;
  Tree tree;
  std::vector<Probe> probes;
  std::vector<std::string> listing;
};
void PrintTo(const PiCase &c, std::ostream *os) { *os << c.name; }

// pi_uart findings, each by its whole text and fix (none for ok).
Expected ok(const std::string &text) {
  return {Level::ok, "pi_uart", text + "; fix: "};
}
Expected note(const std::string &text, const std::string &fix) {
  return {Level::note, "pi_uart", text + "; fix: " + fix};
}
Expected node_problem(const std::string &text, const std::string &fix) {
  return {Level::problem, "node", text + "; fix: " + fix};
}

// Off a Pi: a line with no pi_uart finding, and a missing node that is
// to be plugged in.
Probe no_pi(const std::string &device, const std::string &name) {
  return {device, {{Level::ok, "node", "is " + name + " ("}}};
}
Probe to_plug_in(const std::string &device) {
  return {device,
          {node_problem("/dev/" + device + " does not exist",
                        "plug the controller in, or name the controller's "
                        "line; mirolet --list shows the serial devices")},
          {"node"}};
}

// A --list line whose columns after the UART type are all empty.
std::string listed(const std::string &path, const std::string &name,
                   const std::string &driver, const std::string &uart = "-") {
  return path + "\t" + name + "\t" + driver + "\t-\t-\t-\t-\t" + uart +
         "\t-\t-\t-\t-";
}

class PiTree : public FakeTree, public testing::WithParamInterface<PiCase> {
protected:
  // The UART, its node a pseudo-terminal of its own, so that each UART has
  // a device number of its own as on the board.
  void uart(const Uart &u) {
    const OwnPty &pty = ptys_.emplace_back();
    fs::path dir = device(u.hardware, u.bus, u.driver);
    if (u.serial_base) {
      const std::string id = dir.filename().string();
      device(u.hardware + "/" + id + ":0", "serial-base", "ctrl");
      dir = device(u.hardware + "/" + id + ":0/" + id + ":0.0", "serial-base",
                   "port");
    }
    pty_line(u.name, dir, u.type, pty.path(), pty.number());
  }

  void build(const Tree &tree) {
    if (!tree.model.empty()) {
      model(tree.model, tree.model_dir);
    }
    for (const Uart &u : tree.uarts) {
      uart(u);
    }
    for (const auto &[alias, name] : tree.aliases) {
      fs::create_symlink(name, root_ / "dev" / alias);
    }
  }

  std::list<OwnPty> ptys_;
};

TEST_P(PiTree, ChecksAndListsEachUartAsTheModelHasIt) {
  const PiCase &c = GetParam();
  build(c.tree);
  for (const Probe &probe : c.probes) {
    SCOPED_TRACE(probe.device);
    const auto report = mirolet::examine(
        (root_ / "dev" / probe.device).string(), root_.string());
    expect_report(report, probe.expected, probe.problems);
    const auto pi_uart = [](const auto &f) { return f.topic == "pi_uart"; };
    EXPECT_EQ(
        std::count_if(report.findings.begin(), report.findings.end(), pi_uart),
        std::count_if(probe.expected.begin(), probe.expected.end(), pi_uart))
        << mirolet::check_text(report);
  }
  EXPECT_EQ(listing(), c.listing);
}

// The sentences the findings build on.
const std::string gpio = "GPIO 14 and 15 (header pins 8 and 10)";
const std::string zero = "Raspberry Pi Zero Rev 1.3";
const std::string pi3 = "Raspberry Pi 3 Model B Plus Rev 1.3";
const std::string pi3_swapped = "Raspberry Pi 3 Model B Rev 1.2";
const std::string pi5 = "Raspberry Pi 5 Model B Rev 1.0";
const std::string on_gpio = "for a controller on " + gpio + ": ";
const std::string bluetooth_layout =
    "on this model " + gpio +
    " carry the mini UART and Bluetooth has the PL011, unless config.txt "
    "swaps them (dtoverlay=disable-bt or miniuart-bt); serial0 is the one "
    "on the pins";
const std::string disable_bt =
    "give them the PL011 with dtoverlay=disable-bt in config.txt (Bluetooth "
    "goes), sudo systemctl disable hciuart, and reboot";
const std::string debug_uart =
    "ttyAMA10 is the Pi 5's debug UART, on the 3-pin debug connector "
    "between the HDMI ports, not on " +
    gpio + ": that UART is ttyAMA0 after dtparam=uart0=on in config.txt";
const std::string pi5_enable =
    "dtparam=uart0=on in config.txt (/boot/firmware/config.txt), reboot, "
    "then use /dev/ttyAMA0";
const std::string appears = " it appears once config.txt enables the UART";

// The board findings.
const Expected zero_board =
    ok("this is a " + zero + ": /dev/serial0 is ttyAMA0; on this model " +
       gpio + " carry the PL011");
const Expected pi3_board = ok("this is a " + pi3 +
                              ": /dev/serial0 is ttyS0, /dev/serial1 is "
                              "ttyAMA0; " +
                              bluetooth_layout);
const Expected pi4_board =
    ok("this is a Raspberry Pi 4 Model B: no /dev/serial0 or /dev/serial1 "
       "(Raspberry Pi OS's udev rule makes them); " +
       bluetooth_layout);
const Expected pi5_board =
    ok("this is a " + pi5 +
       ": /dev/serial0 is ttyAMA10; on a Pi 5 serial0 is the debug "
       "connector's UART; " +
       gpio + " carry UART0, ttyAMA0, once config.txt has dtparam=uart0=on");
const Expected pi5_by_address_board =
    ok("this is a " + pi5 +
       ": /dev/serial0 is ttyAMA3; on a Pi 5 serial0 is the debug "
       "connector's UART; " +
       gpio + " carry UART0, ttyAMA0, once config.txt has dtparam=uart0=on");
const Expected zero_debian_board =
    ok("this is a Raspberry Pi Zero: no /dev/serial0 or /dev/serial1 "
       "(Raspberry Pi OS's udev rule makes them); on this model " +
       gpio + " carry the PL011");
// A PL011 that an overlay added.
Expected another_pl011(const std::string &name) {
  return ok(name + " is another PL011, which overlays put on other GPIO pins "
                   "(a Pi 4's uart2 to uart5, a Pi 5's uart1 to uart4)");
}
// The mini UART where the model has the PL011 on the header.
Expected mini_off_header(const std::string &name, const std::string &fix) {
  return note(name + " is the mini UART, which is not on " + gpio +
                  " on this Pi",
              on_gpio + fix);
}
const Expected bluetooth = {
    Level::problem, "pi_uart",
    "ttyAMA0 is the PL011, which this Pi gives to Bluetooth: a controller "
    "on " +
        gpio + " does not get the byte; fix: " + on_gpio +
        "use /dev/serial0 (ttyS0), or " + disable_bt};
const Expected mini_uart_clock = {Level::note, "mini_uart",
                                  "follows the VPU core clock"};

// The UARTs, where each model's device tree puts them, as their drivers
// bind them.
Uart pl011(const std::string &name, const std::string &hardware,
           bool serial_base = false) {
  return {name, hardware, "amba", "uart-pl011", "32", serial_base};
}
Uart mini(const std::string &name, const std::string &hardware) {
  return {name, hardware, "platform", "bcm2835-aux-uart", "3"};
}
const Uart zero_pl011 = pl011("ttyAMA0", "platform/soc/20201000.serial");
const Uart pi3_pl011 = pl011("ttyAMA0", "platform/soc/3f201000.serial");
const Uart pi5_debug =
    pl011("ttyAMA10", "platform/soc@107c000000/107d001000.serial", true);
const std::string rp1 =
    "platform/axi/1000120000.pcie/pci0000:00/0000:00:00.0/0000:01:00.0/";

// The trees. The Zero's model is read where /proc/device-tree leads, as a
// container without /proc may have it.
const Tree zero_tree{zero,
                     {zero_pl011},
                     {{"serial0", "ttyAMA0"}},
                     "sys/firmware/devicetree/base"};
// A first Pi whose mini UART an overlay turned on: serial1, off the header.
const Tree pi1_tree{"Raspberry Pi Model B Rev 2",
                    {zero_pl011, mini("ttyS0", "platform/soc/20215040.serial")},
                    {{"serial0", "ttyAMA0"}, {"serial1", "ttyS0"}}};
// Raspberry Pi OS's default on a model with Bluetooth.
// A USB adapter beside them is none of the board's UARTs.
const Tree pi3_tree{
    pi3,
    {pi3_pl011,
     mini("ttyS0", "platform/soc/3f215040.serial"),
     {"ttyUSB0", "platform/soc/3f980000.usb/usb1/1-1/1-1.3/1-1.3:1.0/ttyUSB0",
      "usb-serial", "ftdi_sio", ""}},
    {{"serial0", "ttyS0"}, {"serial1", "ttyAMA0"}}};
// dtoverlay=disable-bt: the PL011 on the header, the mini UART off.
const Tree pi3_disable_bt{pi3_swapped, {pi3_pl011}, {{"serial0", "ttyAMA0"}}};
// Debian's kernel: no serial0 or serial1 to tell, so the model's default is
// said as that, and the mini UART is ttyS1 by the kernel's device tree's
// serial1; a Pi 4's UART2 (dtoverlay=uart2) is on other pins.
const Tree pi4_debian{"Raspberry Pi 4 Model B",
                      {pl011("ttyAMA0", "platform/soc/fe201000.serial"),
                       mini("ttyS1", "platform/soc/fe215040.serial"),
                       pl011("ttyAMA1", "platform/soc/fe201400.serial")},
                      {}};
// dtoverlay=miniuart-bt: the PL011 on the header, Bluetooth on the mini
// UART.
const Tree pi3_miniuart_bt{
    pi3_swapped,
    {pi3_pl011, mini("ttyS0", "platform/soc/3f215040.serial")},
    {{"serial0", "ttyAMA0"}, {"serial1", "ttyS0"}}};
// enable_uart=0: the header's UART off, Bluetooth's PL011 serial1.
const Tree pi3_header_off{pi3, {pi3_pl011}, {{"serial1", "ttyAMA0"}}};
// Debian's kernel on a Zero: its own model string, no aliases, the mini
// UART that an overlay turned on as ttyS1.
const Tree zero_debian{
    "Raspberry Pi Zero",
    {zero_pl011, mini("ttyS1", "platform/soc/20215040.serial")},
    {}};
// A Pi the table does not place: its aliases, but no pins.
const Tree cm4{"Raspberry Pi Compute Module 4 Rev 1.0",
               {pl011("ttyAMA0", "platform/soc/fe201000.serial"),
                mini("ttyS0", "platform/soc/fe215040.serial")},
               {{"serial0", "ttyS0"}, {"serial1", "ttyAMA0"}}};
// A Pi 5 as it comes: serial0 is the debug connector's, UART0 is off.
const Tree pi5_tree{pi5, {pi5_debug}, {{"serial0", "ttyAMA10"}}};
// dtparam=uart0=on, and another of RP1's UARTs (dtoverlay=uart1-pi5).
const Tree pi5_uart0_tree{pi5,
                          {pi5_debug,
                           pl011("ttyAMA0", rp1 + "1f00030000.serial", true),
                           pl011("ttyAMA1", rp1 + "1f00034000.serial", true)},
                          {{"serial0", "ttyAMA10"}}};
// Pi 5s whose kernels named the UARTs otherwise, or named their hardware
// otherwise: each UART is still told, by its address or by its name.
const Tree pi5_by_address{
    pi5,
    {pl011("ttyAMA3", "platform/soc@107c000000/107d001000.serial", true),
     pl011("ttyAMA4", rp1 + "1f00030000.serial", true)},
    {{"serial0", "ttyAMA3"}}};
const Tree pi5_by_name{pi5,
                       {pl011("ttyAMA10", "platform/soc/107d001000.uart"),
                        pl011("ttyAMA0", rp1 + "1f00030000.uart")},
                       {{"serial0", "ttyAMA10"}}};
// Another board with a device tree, and a serial0 of its own.
const Tree beaglebone{
    "TI AM335x BeagleBone Black",
    {{"ttyS0", "platform/ocp/44e09000.serial", "platform", "omap8250", "4"}},
    {{"serial0", "ttyS0"}}};
// A PC: no device tree at all.
const Tree pc{"", {{"ttyS0", "pnp0/00:01", "pnp", "serial", "4"}}, {}};

INSTANTIATE_TEST_SUITE_P(
    Models, PiTree,
    testing::Values(
        PiCase{
            "pi_zero",
            zero_tree,
            {{"serial0", {zero_board, ok("ttyAMA0 is the PL011, on " + gpio)}},
             {"serial1",
              {node_problem("/dev/serial1 does not exist: on this " + zero +
                                appears,
                            on_gpio + "use /dev/serial0 (ttyAMA0)")},
              {"node"}}},
            {listed("/dev/serial0", "ttyAMA0", "uart-pl011")}},
        PiCase{"pi_1_with_the_mini_uart",
               pi1_tree,
               {{"serial1",
                 {ok("this is a Raspberry Pi Model B Rev 2: /dev/serial0 is "
                     "ttyAMA0, /dev/serial1 is ttyS0; on this model " +
                     gpio + " carry the PL011"),
                  mini_off_header("ttyS0", "use /dev/serial0 (ttyAMA0)"),
                  mini_uart_clock}}},
               {listed("/dev/serial0", "ttyAMA0", "uart-pl011"),
                listed("/dev/serial1", "ttyS0", "bcm2835-aux-uart", "16550")}},
        PiCase{"pi_3_bluetooth_on_the_pl011",
               pi3_tree,
               {{"serial0",
                 {pi3_board, ok("ttyS0 is the mini UART, on " + gpio),
                  mini_uart_clock}},
                {"ttyAMA0", {pi3_board, bluetooth}, {"pi_uart"}},
                {"serial1", {pi3_board, bluetooth}, {"pi_uart"}},
                {"ttyUSB0", {{Level::ok, "node", "driven by ftdi_sio"}}}},
               {listed("/dev/serial1", "ttyAMA0", "uart-pl011"),
                listed("/dev/serial0", "ttyS0", "bcm2835-aux-uart", "16550"),
                listed("/dev/ttyUSB0", "ttyUSB0", "ftdi_sio")}},
        PiCase{"pi_3_miniuart_bt",
               pi3_miniuart_bt,
               {{"ttyS0",
                 {ok("this is a " + pi3_swapped +
                     ": /dev/serial0 is ttyAMA0, /dev/serial1 is ttyS0; " +
                     bluetooth_layout),
                  {Level::problem, "pi_uart",
                   "ttyS0 is the mini UART, which this Pi gives to "
                   "Bluetooth: a controller on " +
                       gpio + " does not get the byte; fix: " + on_gpio +
                       "use /dev/serial0 (ttyAMA0)"},
                  mini_uart_clock},
                 {"pi_uart"}}},
               {listed("/dev/serial0", "ttyAMA0", "uart-pl011"),
                listed("/dev/serial1", "ttyS0", "bcm2835-aux-uart", "16550")}},
        PiCase{"pi_3_header_uart_off",
               pi3_header_off,
               {{"serial1",
                 {ok("this is a " + pi3 + ": /dev/serial1 is ttyAMA0; " +
                     bluetooth_layout),
                  {Level::problem, "pi_uart",
                   "ttyAMA0 is the PL011, which this Pi gives to Bluetooth: "
                   "a controller on " +
                       gpio + " does not get the byte; fix: " + on_gpio +
                       "enable_uart=1 in config.txt for the mini UART on "
                       "them, or " +
                       disable_bt}},
                 {"pi_uart"}},
                {"serial0",
                 {node_problem(
                     "/dev/serial0 does not exist: on this " + pi3 + appears,
                     on_gpio + "enable_uart=1 in config.txt "
                               "(/boot/firmware/config.txt; /boot/config.txt "
                               "before Bookworm), reboot, then use "
                               "/dev/serial0")},
                 {"node"}}},
               {listed("/dev/serial1", "ttyAMA0", "uart-pl011")}},
        PiCase{"pi_3_disable_bt",
               pi3_disable_bt,
               {{"ttyAMA0",
                 {ok("this is a " + pi3_swapped +
                     ": /dev/serial0 is ttyAMA0; " + bluetooth_layout),
                  ok("ttyAMA0 is the PL011, on " + gpio)}},
                {"serial1",
                 {node_problem("/dev/serial1 does not exist: on this " +
                                   pi3_swapped + appears,
                               on_gpio + "use /dev/serial0 (ttyAMA0)")},
                 {"node"}}},
               {listed("/dev/serial0", "ttyAMA0", "uart-pl011")}},
        PiCase{"pi_4_without_the_aliases",
               pi4_debian,
               {{"ttyS1",
                 {pi4_board,
                  ok("ttyS1 is the mini UART, on " + gpio +
                     " by this model's default: no /dev/serial0 confirms it"),
                  mini_uart_clock}},
                {"ttyAMA0",
                 {pi4_board,
                  note("ttyAMA0 is the PL011, which this model gives to "
                       "Bluetooth unless config.txt has dtoverlay=disable-bt "
                       "or miniuart-bt (no /dev/serial0 tells which here): "
                       "then a controller on " +
                           gpio + " does not get the byte",
                       on_gpio +
                           "enable_uart=1 in config.txt for the mini UART on "
                           "them, or " +
                           disable_bt)}},
                {"ttyAMA1", {pi4_board, another_pl011("ttyAMA1")}}},
               {listed("/dev/ttyAMA0", "ttyAMA0", "uart-pl011"),
                listed("/dev/ttyAMA1", "ttyAMA1", "uart-pl011"),
                listed("/dev/ttyS1", "ttyS1", "bcm2835-aux-uart", "16550")}},
        PiCase{
            "zero_on_debian",
            zero_debian,
            {{"ttyS1",
              {zero_debian_board,
               mini_off_header("ttyS1",
                               "use the PL011 (uart-pl011 in mirolet --list)"),
               mini_uart_clock}},
             {"ttyAMA0",
              {zero_debian_board,
               ok("ttyAMA0 is the PL011, on " + gpio +
                  " by this model's default: no /dev/serial0 confirms it")}}},
            {listed("/dev/ttyAMA0", "ttyAMA0", "uart-pl011"),
             listed("/dev/ttyS1", "ttyS1", "bcm2835-aux-uart", "16550")}},
        PiCase{"compute_module_4",
               cm4,
               {{"ttyAMA0",
                 {ok("this is a Raspberry Pi Compute Module 4 Rev 1.0: "
                     "/dev/serial0 is ttyS0, /dev/serial1 is ttyAMA0; mirolet "
                     "does not know which UART this model has on " +
                     gpio)}}},
               {listed("/dev/serial1", "ttyAMA0", "uart-pl011"),
                listed("/dev/serial0", "ttyS0", "bcm2835-aux-uart", "16550")}},
        PiCase{
            "pi_5",
            pi5_tree,
            {{"serial0", {pi5_board, note(debug_uart, on_gpio + pi5_enable)}},
             {"ttyAMA0",
              {node_problem("/dev/ttyAMA0 does not exist: on this " + pi5 +
                                appears,
                            on_gpio + pi5_enable)},
              {"node"}}},
            {listed("/dev/serial0", "ttyAMA10", "uart-pl011")}},
        PiCase{
            "pi_5_with_uart0",
            pi5_uart0_tree,
            {{"ttyAMA0", {pi5_board, ok("ttyAMA0 is RP1's UART0, on " + gpio)}},
             {"serial0",
              {pi5_board,
               note(debug_uart, on_gpio + "use /dev/ttyAMA0, which "
                                          "config.txt has enabled")}},
             {"ttyAMA1", {pi5_board, another_pl011("ttyAMA1")}}},
            {listed("/dev/ttyAMA0", "ttyAMA0", "uart-pl011"),
             listed("/dev/ttyAMA1", "ttyAMA1", "uart-pl011"),
             listed("/dev/serial0", "ttyAMA10", "uart-pl011")}},
        PiCase{
            "pi_5_uarts_by_address",
            pi5_by_address,
            {{"ttyAMA4",
              {pi5_by_address_board, ok("ttyAMA4 is RP1's UART0, on " + gpio)}},
             {"serial0",
              {pi5_by_address_board,
               note("ttyAMA3" + debug_uart.substr(8),
                    on_gpio + "use /dev/ttyAMA4, which config.txt has "
                              "enabled")}}},
            {listed("/dev/serial0", "ttyAMA3", "uart-pl011"),
             listed("/dev/ttyAMA4", "ttyAMA4", "uart-pl011")}},
        PiCase{
            "pi_5_uarts_by_name",
            pi5_by_name,
            {{"ttyAMA0", {pi5_board, ok("ttyAMA0 is RP1's UART0, on " + gpio)}},
             {"serial0",
              {pi5_board, note(debug_uart, on_gpio + "use /dev/ttyAMA0, "
                                                     "which config.txt has "
                                                     "enabled")}}},
            {listed("/dev/ttyAMA0", "ttyAMA0", "uart-pl011"),
             listed("/dev/serial0", "ttyAMA10", "uart-pl011")}},
        // No Pi's findings, and a missing node is to be plugged in.
        PiCase{"another_board",
               beaglebone,
               {no_pi("serial0", "ttyS0"), to_plug_in("serial1")},
               {listed("/dev/serial0", "ttyS0", "omap8250", "16550A")}},
        PiCase{"pc",
               pc,
               {no_pi("ttyS0", "ttyS0"), to_plug_in("serial0")},
               {listed("/dev/ttyS0", "ttyS0", "serial", "16550A")}}),
    [](const auto &info) { return std::string{info.param.name}; });

// A Pi 1 to 4's UART0 is told by its address on the VideoCore bus, which
// ends its name in sysfs whatever the ARM's view (a Pi 4 with its
// peripherals high), not by the kernel name: an overlay's UART2 may be the
// only PL011 left, and the first name.
TEST(PiLine, TellsUart0ByItsAddressNotItsName) {
  const PiBoard pi4{PiFamily::bluetooth, "Raspberry Pi 4 Model B"};
  Port uart2;
  uart2.name = "ttyAMA0";
  uart2.driver = "uart-pl011";
  uart2.hardware = "fe201400.serial";
  EXPECT_EQ(pi_line(pi4, uart2, {}).uart, PiUart::other);
  Port uart0 = uart2;
  uart0.name = "ttyAMA1";
  uart0.hardware = "47e201000.serial";
  EXPECT_EQ(pi_line(pi4, uart0, {}).uart, PiUart::pl011);
}

// The model string is a stranger's: only a whole name of the table counts,
// and what is shown of it is escaped.
TEST_F(FakeTree, KnowsAModelOnlyByAWholeNameOfItsTable) {
  const struct {
    std::string model;
    PiFamily family;
    std::string kept; // the model as read
  } cases[] = {
      // Raspberry Pi's device trees.
      {"Raspberry Pi 5 Model B Rev 1.0", PiFamily::pi5, ""},
      {"Raspberry Pi 4 Model B Rev 1.4", PiFamily::bluetooth, ""},
      {"Raspberry Pi 3 Model B Plus Rev 1.3", PiFamily::bluetooth, ""},
      {"Raspberry Pi Zero W Rev 1.1", PiFamily::bluetooth, ""},
      {"Raspberry Pi Zero 2 W Rev 1.0", PiFamily::bluetooth, ""},
      {"Raspberry Pi Model B Rev 2", PiFamily::no_bluetooth, ""},
      {"Raspberry Pi 2 Model B Rev 1.1", PiFamily::no_bluetooth, ""},
      {"Raspberry Pi Zero Rev 1.3", PiFamily::no_bluetooth, ""},
      // The kernel's own, as Debian ships them.
      {"Raspberry Pi 3 Model B+", PiFamily::bluetooth, ""},
      {"Raspberry Pi 3 Model A+", PiFamily::bluetooth, ""},
      {"Raspberry Pi 400", PiFamily::bluetooth, ""},
      {"Raspberry Pi Model B rev2", PiFamily::no_bluetooth, ""},
      {"Raspberry Pi Zero", PiFamily::no_bluetooth, ""},
      // Pis the table does not place.
      {"Raspberry Pi 500 Rev 1.0", PiFamily::unknown, ""},
      {"Raspberry Pi Compute Module 4 Rev 1.0", PiFamily::unknown, ""},
      {"Raspberry Pi 4 Model B\x1b[2J", PiFamily::unknown, ""},
      {"Raspberry Pi", PiFamily::unknown, ""},
      // No Pi.
      {"Raspberry Pie", PiFamily::none, ""},
      {"Not a Raspberry Pi 5", PiFamily::none, ""},
      {"", PiFamily::none, ""},
      // What follows the NUL is no part of it; what follows 255 bytes is
      // not read.
      {std::string{"Raspberry Pi Zero W\0 Rev", 24}, PiFamily::bluetooth,
       "Raspberry Pi Zero W"},
      {"Raspberry Pi 5 " + std::string(4096, 'x'), PiFamily::pi5,
       "Raspberry Pi 5 " + std::string(240, 'x')},
  };
  for (const auto &c : cases) {
    fs::remove_all(root_ / "proc");
    if (!c.model.empty()) {
      model(c.model);
    }
    const PiBoard board = pi_board(root_.string());
    EXPECT_EQ(board.family, c.family) << c.model;
    EXPECT_EQ(board.model, c.kept.empty() ? c.model : c.kept);
  }
}

TEST_F(FakeTree, ShowsAStrangersModelEscaped) {
  model("Raspberry Pi 4 Model B\x1b[2J\n");
  const OwnPty pty;
  pty_line(
      "ttyS0",
      device("platform/soc/fe215040.serial", "platform", "bcm2835-aux-uart"),
      "3", pty.path(), pty.number());
  const auto report =
      mirolet::examine((root_ / "dev/ttyS0").string(), root_.string());
  const std::string text = mirolet::check_text(report);
  EXPECT_NE(text.find("ok: pi_uart: this is a Raspberry Pi 4 Model "
                      "B\\x1b[2J\\n: no /dev/serial0 or /dev/serial1 "
                      "(Raspberry Pi OS's udev rule makes them); mirolet "
                      "does not know which UART this model has on GPIO 14 "
                      "and 15 (header pins 8 and 10)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  expect_json_gives_text(report);
}

} // namespace
} // namespace serial
