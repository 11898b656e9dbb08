// A USB adapter's strings as sysfs gives them (the device chooses them),
// its by-id link's name, and the names of programs holding it, through the
// listing's text and JSON. The input's pieces, apart by NUL bytes: idVendor,
// idProduct, manufacturer, product, serial, the by-id name, a holder's
// command, a lock file's command. Each JSON string parses and equals its
// text column, each column reads back to what the device said, and no
// column holds a character that acts on a terminal or splits the line.
#include "fuzz.hpp"
#include "serial/ports.hpp"
#include "tool/render.hpp"

#include <array>

namespace {

// The tree is made once per process and shared by each later run, so what one run writes there is
// still present in the next. Only the fixed layout belongs here; whatever depends on the input is
// rewritten by the caller.
const fuzz::Tree &tree() {
  static const fuzz::Tree made;
  // Initialising a static from a lambda makes the layout run on the first call alone; a second
  // pass would try to make the same directories and links again.
  static const bool laid_out = [] {
    const std::string usb = "sys/devices/usb1/1-1";
    const std::string port = usb + "/1-1:1.0/ttyUSB0";
    made.mkdir(port);
    made.mkdir("sys/bus/usb-serial/drivers/ftdi_sio");
    // Relative to the directory that holds the link: five steps up from
    // sys/devices/usb1/1-1/1-1:1.0/ttyUSB0 reach sys, inside the tree. An absolute target would
    // leave it.
    made.symlink("../../../../../bus/usb-serial/drivers/ftdi_sio",
                 port + "/driver");
    made.symlink("../../../../../bus/usb-serial", port + "/subsystem");
    made.mkdir("sys/class/tty/ttyUSB0");
    made.symlink("../../../devices/usb1/1-1/1-1:1.0/ttyUSB0",
                 "sys/class/tty/ttyUSB0/device");
    made.write("dev/ttyUSB0", "");
    return true;
  }();
  (void)laid_out;
  return made;
}

// A text column: one field, nothing in it that acts on a terminal, and
// read back, the string it shows.
void expect_column(std::string_view column, const std::string &raw,
                   const char *what) {
  // An empty string has to show as "-", since a column with nothing in it would be hard to tell
  // from a missing one.
  if (raw.empty()) {
    fuzz::require(column == "-", what, column);
    return;
  }
  // Checked before the loop, which steps by whole characters and needs well-formed text for that.
  fuzz::require(fuzz::valid_utf8(column), what, column);
  for (std::string_view rest = column; !rest.empty();) {
    char32_t code = 0;
    const std::size_t length = fuzz::utf8_at(rest, code);
    fuzz::require(!fuzz::acting(code), what, column);
    rest.remove_prefix(length);
  }
  // Reading back to the exact bytes also means that two different strings can't share one column.
  std::string back;
  fuzz::require(fuzz::read_back(column, back) && back == raw, what, column);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  auto given = fuzz::pieces(fuzz::input(data, size));
  // Fewer than eight pieces are filled up with empty strings, so given[0] to given[7] can be read
  // below; pieces past the eighth are ignored.
  given.resize(std::max<std::size_t>(given.size(), 8));
  const fuzz::Tree &t = tree();
  const std::string usb = "sys/devices/usb1/1-1/";
  const std::array<const char *, 5> files{"idVendor", "idProduct",
                                          "manufacturer", "product", "serial"};
  // All five are written on each run, empty ones too, or a string from an earlier input would stay
  // in the shared tree.
  for (std::size_t i = 0; i < files.size(); ++i) {
    t.write(usb + files[i], given[i]);
  }
  // Takes away the link of the run before, whose name this input didn't choose.
  std::filesystem::remove_all(t.path("dev/serial"));
  const std::string &by_id = given[5];
  // Only a name that can be a single directory entry is linked: 199 bytes pass, 200 do not. NUL
  // needs no test, as it parts the pieces. Without a link the path is still checked as a column.
  const bool linked = !by_id.empty() && by_id != "." && by_id != ".." &&
                      by_id.find('/') == std::string::npos &&
                      by_id.size() < 200;
  if (linked) {
    t.symlink("../../ttyUSB0", "dev/serial/by-id/" + by_id);
  }

  std::vector<serial::Port> ports = serial::list_ports(t.root());
  fuzz::require(ports.size() == 1, "the adapter is listed");
  // A reference, not a copy: the holders and lock file added below must be in ports when list_json
  // gets it.
  serial::Port &port = ports.front();
  // The listing keeps at most 255 bytes of an attribute, and drops a
  // character that the cut cut in two.
  for (std::size_t i = 2; i < 5; ++i) {
    const std::string &value = i == 2   ? port.manufacturer
                               : i == 3 ? port.product
                                        : port.serial;
    // With 254 ASCII bytes and then a two-byte character, the cut at 255 falls inside that
    // character and 254 bytes remain, so the test is for a prefix and not for a fixed length.
    fuzz::require(value.size() <= 255 && given[i].starts_with(value),
                  "a string is what the device gave, at most 255 bytes", value);
  }
  if (linked) {
    // The path starts at /dev, without the tree's root.
    fuzz::require(port.path == "/dev/serial/by-id/" + by_id,
                  "the by-id link is the path", port.path);
  }
  // Added by hand, so the commands come straight from the input. The two differ in PID and flock,
  // which lets the JSON checks tell them apart.
  port.holders.push_back({4711, given[6], false});
  port.holders.push_back({4712, "", true});
  serial::LockFile lock;
  lock.file = "/run/lock/LCK..ttyUSB0";
  lock.judgement.verdict = serial::Verdict::counts;
  lock.judgement.why = "";
  lock.pid = 4711;
  lock.command = given[7];
  port.lock_files.push_back(lock);

  const std::string line = mirolet::list_line(port, t.root());
  std::vector<std::string_view> columns;
  for (std::size_t at = 0;;) {
    const auto tab = line.find('\t', at);
    // At the last column tab is npos, and the huge count that results is clamped by substr to the
    // end of the line. The views point into line, which must outlive them.
    columns.push_back(std::string_view{line}.substr(at, tab - at));
    if (tab == std::string::npos) {
      break;
    }
    at = tab + 1;
  }
  // A raw tab let through from any string would make a thirteenth column and fail here.
  fuzz::require(columns.size() == 12, "the line has 12 columns", line);
  // The order matters: entry i names both text column i and the JSON key compared with it.
  const std::array<std::pair<const char *, const std::string *>, 9> strings{
      {{"path", &port.path},
       {"name", &port.name},
       {"driver", &port.driver},
       {"usb_id", &port.usb_id},
       {"manufacturer", &port.manufacturer},
       {"product", &port.product},
       {"serial", &port.serial},
       {"uart", &port.uart},
       {"no_access", &port.no_access}}};
  for (std::size_t i = 0; i < strings.size(); ++i) {
    expect_column(columns[i], *strings[i].second, strings[i].first);
  }

  const std::string json = mirolet::list_json(ports, t.root());
  const fuzz::Json document = fuzz::parsed_json(json);
  const fuzz::Json *devices = document.member("devices");
  fuzz::require(devices != nullptr && devices->items.size() == 1,
                "the JSON has the device", json);
  const fuzz::Json &device = devices->items.front();
  for (std::size_t i = 0; i < strings.size(); ++i) {
    const fuzz::Json *value = device.member(strings[i].first);
    fuzz::require(value != nullptr, "the JSON has each key", strings[i].first);
    // JSON null stands for the "-" of the text, so an adapter without a manufacturer agrees in
    // both. Other strings must carry the column's escaped form, not the raw bytes.
    const std::string seen =
        value->kind == fuzz::Json::Kind::null ? "-" : value->text;
    fuzz::require(seen == columns[i], "each JSON string is its text column",
                  json);
  }
  const fuzz::Json *by_path = device.member("by_path");
  fuzz::require(by_path != nullptr, "the JSON has by_path", json);
  // by_path is not among the nine strings above, so it gets the full column check here.
  expect_column(by_path->kind == fuzz::Json::Kind::null ? "-" : by_path->text,
                port.by_path, "by_path reads back");
  const fuzz::Json *console = device.member("console");
  fuzz::require(console != nullptr && console->text == "false",
                "the JSON says the console is elsewhere", json);

  const fuzz::Json *holders = device.member("holders");
  fuzz::require(holders != nullptr && holders->items.size() == 2,
                "the JSON has both holders", json);
  for (std::size_t i = 0; i < 2; ++i) {
    const fuzz::Json *pid = holders->items[i].member("pid");
    const fuzz::Json *flock = holders->items[i].member("flock");
    // The holders must keep the order in which they were added, 4711 before 4712.
    fuzz::require(pid != nullptr && pid->text == (i == 0 ? "4711" : "4712") &&
                      flock != nullptr &&
                      flock->text == (i == 0 ? "false" : "true"),
                  "each holder's PID and whether it holds a lock", json);
  }
  const fuzz::Json *command = holders->items[0].member("command");
  fuzz::require(command != nullptr, "a holder has its command", json);
  expect_column(command->kind == fuzz::Json::Kind::null ? "-" : command->text,
                given[6], "the holder's command reads back");
  const fuzz::Json *locks = device.member("lock_files");
  fuzz::require(locks != nullptr && locks->items.size() == 1,
                "the JSON has the lock file", json);
  const fuzz::Json *verdict = locks->items[0].member("verdict");
  const fuzz::Json *lock_pid = locks->items[0].member("pid");
  fuzz::require(verdict != nullptr && verdict->text == "counts" &&
                    lock_pid != nullptr && lock_pid->text == "4711",
                "the lock file's verdict and PID", json);
  const fuzz::Json *lock_command = locks->items[0].member("command");
  fuzz::require(lock_command != nullptr, "a lock file has its command", json);
  // The command appears in no column compared above, so its JSON text is held to the column rules
  // directly, with null again read as "-".
  expect_column(
      lock_command->kind == fuzz::Json::Kind::null ? "-" : lock_command->text,
      given[7], "the lock file's command reads back");
  return 0;
}
