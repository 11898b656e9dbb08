/*
 * Looks into what could keep a user from using a serial device, and reports it as text, JSON and a
 * status number. examine resolves the device to a node, and check_node decides whether the
 * remaining checks make sense. Those checks then append to the one CheckReport through Findings:
 * what they find goes to findings, with a level and often a fix, and what they could not determine
 * goes to unseen. The process table and the list of holders are taken once and handed to the
 * checks that need them. check_status, check_text and check_json only read the finished report, so
 * the verdict, the problem count and the status all come from the same findings.
 */
#include "tool/check.hpp"

#include "host/access.hpp"
#include "host/console.hpp"
#include "host/device_names.hpp"
#include "host/holders.hpp"
#include "host/node.hpp"
#include "host/processes.hpp"
#include "host/udev.hpp"
#include "serial/delivery.hpp"
#include "serial/pi.hpp"
#include "serial/ports.hpp"
#include "serial/uucp_lock.hpp"
#include "tool/render.hpp"
#include "util/paths.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace mirolet {
namespace {

using Level = Finding::Level;

// Keeps a reference to the report, not a copy, so the report must outlive this object. The order
// of the add calls is the order in which check_text and check_json print the findings.
class Findings {
public:
  explicit Findings(CheckReport &report) : report_(report) {}
  // With no fix given the field stays empty: check_text then leaves out its "; fix:" part, while
  // check_json still writes the key with an empty value.
  void add(Level level, std::string topic, std::string text,
           std::string fix = {}) {
    report_.findings.push_back(
        {level, std::move(topic), std::move(text), std::move(fix)});
  }

private:
  CheckReport &report_;
};

// The mask 07777 drops the file type and keeps the permission bits with setuid, setgid and sticky:
// a character device's mode 020660 gives "0660". At most four digits come out, so the eight-byte
// buffer holds them and the terminating NUL.
std::string octal(mode_t mode) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "%04o",
                static_cast<unsigned>(mode & 07777));
  return text.data();
}

// Gives only what the owner, group and mode do not already show, or "" if there is nothing more,
// so that check_access can append the result as it is. A user entry for ID 1000 with perm 6
// followed by a mask with perm 6 gives ", ACL user:1000:rw-,mask::rw-".
std::string acl_text(const serial::NodeAccess &access) {
  std::string text;
  for (const serial::AclEntry &entry : access.acl) {
    using Tag = serial::AclEntry::Tag;
    std::string kind;
    // Stays empty for the mask, which has no ID; this is what puts the two colons side by side in
    // "mask::".
    std::string who;
    switch (entry.tag) {
    case Tag::owner:
    case Tag::owning_group:
    case Tag::other:
      continue; // the owner, group and mode shown already
    case Tag::user:
      kind = "user:";
      who = std::to_string(entry.id);
      break;
    case Tag::group:
      kind = "group:";
      who = std::to_string(entry.id);
      break;
    case Tag::mask:
      kind = "mask:"; // getfacl's "mask::rw-"
      break;
    }
    // Skipped entries have left through continue before this point, so text is empty exactly at
    // the first entry printed, wherever it stands in the list, and ", ACL " is written once.
    text += text.empty() ? ", ACL " : ",";
    text += kind + who + ":";
    // The bits are those of one octal digit: 4 reads, 2 writes, 1 executes, so perm 6 gives "rw-".
    text += (entry.perm & 4) ? 'r' : '-';
    text += (entry.perm & 2) ? 'w' : '-';
    text += (entry.perm & 1) ? 'x' : '-';
  }
  return text;
}

// Adds at most one access finding. The facts come from node_access, the choice between the cases
// from advise, and the switch only puts the chosen case into words.
void check_access(Findings &out, const std::string &device,
                  const serial::Node &node, const std::string &root) {
  // Where the owner and mode cannot be had there is nothing to judge, and the check adds no
  // finding rather than guess.
  const auto access = serial::node_access(node.resolved, root);
  if (!access) {
    return;
  }
  const std::string described = node.resolved + " is " + access->owner_name +
                                ":" + access->group.name + " " +
                                octal(access->mode) + acl_text(*access);
  using Kind = serial::AccessAdvice::Kind;
  // The second argument tells advise whether this is a real serial line; a pseudo-terminal or a
  // device sysfs does not know gets false.
  const serial::AccessAdvice advice =
      serial::advise(*access, node.kind == serial::NodeKind::serial_line);
  switch (advice.kind) {
  case Kind::none:
    out.add(Level::ok, "access",
            described + "; " + access->user + " may read and write it");
    return;
  case Kind::left_to_tty:
    out.add(Level::problem, "access",
            described + "; " + access->user +
                " may not open it: a login prompt or session on the line "
                "gave it to group tty",
            "once no getty or login runs on it, sudo udevadm trigger "
            "--action=add /sys/class/tty/" +
                node.name + " gives it back the group and mode udev sets");
    return;
  // A process gets its supplementary groups at login, so an entry added to /etc/group since then
  // does not help this session. Another usermod would change nothing, hence a fix that differs
  // from the join_group case.
  case Kind::log_in_again:
    out.add(Level::problem, "access",
            described + "; /etc/group lists " + access->user + " in " +
                advice.group +
                ", which may open it, but this login has not got the "
                "group yet",
            "log out and in again (id then shows " + advice.group + ")");
    return;
  case Kind::join_group:
    out.add(Level::problem, "access",
            described + "; " + access->user + " may not open it, group " +
                advice.group + " may",
            "sudo usermod -aG " + advice.group + " " + access->user +
                ", then log out and in again");
    return;
  case Kind::no_group:
    out.add(Level::problem, "access",
            described + "; " + access->user +
                " may not open it for reading and writing, and no group may",
            "give " + device +
                " a group and mode 0660 with a udev rule (GROUP=\"dialout\", "
                "MODE=\"0660\"), then add yourself to that group");
    return;
  }
}

// What ends a getty on the line. On a serial line systemd's own
// serial-getty@NAME.service; a getty on a pseudo-terminal (pts/N) is none
// (a unit's instance would escape the '/'; systemd starts no getty on a
// pty), so the unit is named from the process's cgroup where that shows a
// service, else the process alone.
std::string getty_fix(const serial::Node &node, const std::string &proc,
                      const serial::Process &process, const std::string &who) {
  // The plain kill is the last resort: both returns that name a unit come first, because a service
  // manager may start a getty again after it is killed.
  const std::string kill = "kill " + std::to_string(process.pid);
  if (node.kind == serial::NodeKind::serial_line &&
      node.name.find('/') == std::string::npos) {
    return "sudo systemctl disable --now serial-getty@" + node.name +
           ".service";
  }
  // Reached for a pseudo-terminal, or for a name with a '/' in it. Only a unit ending in
  // ".service" is offered for disabling; a login's session scope, for example, falls through to
  // the kill.
  const auto unit = serial::unit_of(proc, process.pid);
  if (unit && unit->name.ends_with(".service")) {
    return "sudo systemctl disable --now " + unit->name + ", which runs " +
           who + ", or end it: " + kill;
  }
  return "end " + who + ": " + kill;
}

// Works in two passes: the process table first, for those that have the line as controlling
// terminal, then the holders that the first pass did not name. The PIDs collected in terminal_of
// keep a getty, which also has the line open, from being reported twice.
void check_holders(Findings &out, CheckReport &report, const serial::Node &node,
                   const std::string &root,
                   const std::vector<serial::Process> &table,
                   const std::vector<serial::Holder> &holders) {
  const std::string proc = root + "/proc";
  // A process with the line as its terminal is a getty or a login on it:
  // said once, as that, rather than again as a holder.
  std::vector<pid_t> terminal_of;
  for (const serial::Process &process : table) {
    // A node number of 0 would match each process whose terminal is recorded as 0, so it is ruled
    // out before the comparison. This process is left out too; check_node has already reported the
    // line being its own terminal.
    if (node.number != 0 && process.terminal == node.number &&
        process.pid != ::getpid()) {
      terminal_of.push_back(process.pid);
      // A substring test, so that agetty and mgetty count as well as getty. The result chooses
      // both the wording and the fix: a getty may belong to a unit, a session is simply ended.
      const bool getty = process.command.find("getty") != std::string::npos;
      const std::string who =
          process.command + " (" + std::to_string(process.pid) + ")";
      out.add(Level::problem, "terminal",
              who + " has " + report.device + " as its controlling terminal" +
                  (getty ? ": a login prompt on the line"
                         : ": a session runs on the line"),
              getty ? getty_fix(node, proc, process, who)
                    : "end that session (kill " + std::to_string(process.pid) +
                          ")");
    }
  }
  for (const serial::Holder &holder : holders) {
    // This program is no rival for the line, and those in terminal_of have their finding already.
    if (holder.pid == ::getpid() ||
        std::find(terminal_of.begin(), terminal_of.end(), holder.pid) !=
            terminal_of.end()) {
      continue;
    }
    out.add(Level::problem, "holder",
            serial::holder_text(holder) +
                (holder.flock ? " holds a lock on it (flock): the run will "
                                "find it busy"
                              : " has it open: the run and it would both "
                                "use the line"),
            "close the line in " +
                (holder.command.empty() ? std::string{"that program"}
                                        : holder.command) +
                ", or end it: kill " + std::to_string(holder.pid));
  }
  // Root sees the descriptors of other users' processes, so this gap is listed for other callers
  // only. The effective UID is the one that counts.
  if (::geteuid() != 0) {
    report.unseen.emplace_back(
        "other users' processes that have it open without a lock (only "
        "root sees them)");
  }
}

// What a lock file that counts asks of whoever wants the line. Its owner
// made the claim; the PID in it is only the owner's word, and anyone may
// write a file naming another user's process (a root daemon's). So the
// named process is to be ended only if it is the owner's (its real UID, as
// processes.hpp reads /proc/PID/status, is the file's owner) and holds the
// line (holders.hpp): then the file is that process's own claim. Otherwise
// the owner is to be asked, and nothing said to end the process named.
std::pair<std::string, std::string>
claim_words(const serial::LockFile &lock, const std::string &root,
            const std::vector<serial::Holder> &holders) {
  // The first string of the pair returned qualifies the finding's text and is empty where there is
  // nothing to add; the second is the fix. All but the last return use this request to the owner,
  // so a kill is suggested only after each test below has passed.
  const std::string owner = user_words(root, lock.owner);
  const std::string ask = "ask " + owner +
                          " what holds the line, then remove the file (sudo "
                          "rm " +
                          lock.file + ")";
  if (!lock.pid) {
    return {"", ask};
  }
  const pid_t pid = *lock.pid;
  const std::string named = "PID " + std::to_string(pid);
  const auto credentials = serial::credentials(root + "/proc", pid);
  if (!credentials) {
    // Without credentials the process cannot be tied to the file's owner, so it is treated like
    // someone else's: the text says so and the owner is to be asked.
    return {"; whose " + named + " is cannot be seen", ask};
  }
  // For example, a file owned by UID 1000 that names PID 1, which runs as UID 0, stops here:
  // ending that process is not suggested.
  if (credentials->uid != lock.owner) {
    return {"; " + named + " runs as " + user_words(root, credentials->uid) +
                ", not as " + owner + ", so the file is no claim of it",
            ask};
  }
  // Relies on the holders that examine found. If that search was cut short, a real holder may be
  // absent from the list, and the answer is then the cautious one, to ask the owner.
  const bool holds =
      std::any_of(holders.begin(), holders.end(),
                  [pid](const serial::Holder &h) { return h.pid == pid; });
  if (!holds) {
    return {"; " + named + " is " + owner + "'s but is not seen holding it",
            ask};
  }
  // The owner matches and the process holds the line, so the claim needs no qualification. The
  // command is the one recorded with the lock; where it is empty the sentence reads "quit it (kill
  // ...)".
  return {"", "quit " +
                  (lock.command.empty() ? std::string{"it"} : lock.command) +
                  " (kill " + std::to_string(pid) +
                  "); its lock file goes with it"};
}

// Every lock file under every name of the device, judged by the same rule
// as the run's own claim.
void check_lock_files(Findings &out, const std::string &device,
                      const serial::Node &node, const std::string &root,
                      const std::vector<serial::Holder> &holders) {
  // The places are taken under root, so a check of another root directory looks at that tree's
  // lock directories and not at the running system's.
  const serial::LockPlaces places = serial::places_under(root);
  const auto names = serial::lock_file_names(device, places);
  for (const serial::LockFile &lock :
       serial::lock_files(names, node.resolved, places)) {
    // A lock without a PID shows as "?" in the messages below. The counts case does not use this
    // string: claim_words looks at lock.pid itself.
    const std::string pid = lock.pid ? std::to_string(*lock.pid) : "?";
    const std::string why{lock.judgement.why};
    switch (lock.judgement.verdict) {
    // The only verdict that becomes a problem, and so the only one here that changes the status;
    // the others are notes, since they do not make a run wait.
    case serial::Verdict::counts: {
      const auto [known, fix] = claim_words(lock, root, holders);
      out.add(Level::problem, "lock_file",
              lock.file + ": " + lock_file_text(lock, root) +
                  ": the run will find the line busy" + known,
              fix);
      break;
    }
    case serial::Verdict::stale:
      out.add(Level::note, "lock_file",
              lock.file + " names PID " + pid +
                  ", which is gone: stale, it blocks nobody",
              "nothing needed; sudo rm " + lock.file + " tidies it");
      break;
    case serial::Verdict::ignored:
      // A live process whose user cannot be seen may be a member's session:
      // removing its file would let runs send into it.
      if (lock.judgement.unsure) {
        // Must come before the general advice below, whose fix is to remove the file. Here the
        // advice is to leave it alone until the process has ended.
        out.add(Level::note, "lock_file",
                lock.file + " is ignored (" + why +
                    "): no run waits for it, but PID " + pid +
                    " is alive and may be a member's session",
                "leave it; it goes when PID " + pid +
                    " ends (its owner: ps -o user= -p " + pid + ")");
        break;
      }
      out.add(Level::note, "lock_file",
              lock.file + " is ignored (" + why + "): it blocks nobody",
              "sudo rm " + lock.file + " once you know whose it is");
      break;
    case serial::Verdict::junk:
      // The fix uses rm -r, unlike the cases above, because plain rm refuses a directory and what
      // sits under the lock's name need not be a regular file.
      out.add(Level::note, "lock_file",
              lock.file + " is no lock file (" + why +
                  "): it blocks nobody, but no run can put its own there",
              "sudo rm -r " + lock.file + " once you know whose it is");
      break;
    }
  }
  // Stands outside the loop because it concerns the directory: it is said once, and also when
  // there are no lock files at all.
  if (const auto dir = serial::unwritable_lock_dir(places)) {
    out.add(Level::note, "lock_dir",
            "this user may not make files in " + *dir +
                ": a run holds the line without a lock file there, which "
                "minicom does not see");
  }
}

// The system's own daemon of that command name, if one runs; not any
// process that merely took the name, which every user may give their own.
// A process counts if its real UID ("Uid:" in /proc/PID/status, as
// processes.hpp reads it) is 0, and either its cgroup puts it in a system
// unit that unit_named accepts, or the program it runs (/proc/PID/exe) has
// that name; where neither can be read, the name root's process gave itself
// decides. A root process in another unit running another program (a
// renamed copy of sleep) does not count; without a readable status none
// does.
const serial::Process *daemon_running(const std::vector<serial::Process> &table,
                                      const std::string &proc,
                                      std::string_view command,
                                      bool (*unit_named)(std::string_view)) {
  // The cheap comparison of names comes first, so credentials, unit and program are looked up only
  // for processes that already have the right command name.
  const auto at = std::find_if(table.begin(), table.end(), [&](const auto &p) {
    if (p.command != command) {
      return false;
    }
    const auto credentials = serial::credentials(proc, p.pid);
    if (!credentials || credentials->uid != 0) {
      return false;
    }
    const auto unit = serial::unit_of(proc, p.pid);
    // The unit has to be a system one: a user's own service manager can run a unit of the same
    // name, and that proves nothing about the system's daemon.
    if (unit && unit->system && unit_named(unit->name)) {
      return true;
    }
    const std::string program = serial::program_of(proc, p.pid);
    // A readable program name settles the matter either way, so a process in some other unit still
    // counts if it runs the right program.
    if (!program.empty()) {
      return program == command;
    }
    // Reached only when the program could not be read. A unit that was read has by now failed the
    // test above, so its presence means no; with neither known, the matching command name and UID
    // 0 are enough.
    return !unit;
  });
  // The pointer leads into the caller's table, so it is good only while that vector lives and is
  // not changed. Null means no such daemon was found.
  return at == table.end() ? nullptr : &*at;
}

bool modem_manager_unit(std::string_view unit) {
  return unit == "ModemManager.service";
}

// brltty.service, or an instance brltty@....service that udev starts per
// device.
bool brltty_unit(std::string_view unit) {
  return unit == "brltty.service" ||
         (unit.starts_with("brltty@") && unit.ends_with(".service"));
}

// Looks at ModemManager for each serial port, but at brltty only where the port has a USB ID,
// since its rules are matched by that ID.
void check_grabbers(Findings &out, const serial::Node &node,
                    const std::optional<serial::Port> &port,
                    const std::string &root,
                    const std::vector<serial::Process> &table) {
  const auto properties = serial::udev_properties(root, node.number);
  // A missing key reads as "", the same as an empty value. Neither equals "1", so absent marks
  // count as not set.
  const auto property = [&properties](const std::string &key) {
    const auto at = properties.find(key);
    return at == properties.end() ? std::string{} : at->second;
  };
  const std::string mm_fix =
      "a udev rule setting ENV{ID_MM_DEVICE_IGNORE}=\"1\" for it (the "
      "example rule does), or sudo systemctl disable --now ModemManager";
  if (const serial::Process *mm = daemon_running(
          table, root + "/proc", "ModemManager", modem_manager_unit)) {
    const std::string who = "ModemManager (" + std::to_string(mm->pid) + ")";
    // The order of these branches matters. A device may carry both marks, and the ignore mark must
    // win, or a line that ModemManager leaves alone would be reported as a problem.
    if (property("ID_MM_DEVICE_IGNORE") == "1") {
      out.add(Level::ok, "modemmanager",
              who + " runs; udev marks " + node.name +
                  " ID_MM_DEVICE_IGNORE=1, so it leaves the line alone");
    } else if (property("ID_MM_CANDIDATE") == "1") {
      out.add(Level::problem, "modemmanager",
              who + " runs and udev marks " + node.name +
                  " ID_MM_CANDIDATE=1: it may send AT commands to the "
                  "controller for several seconds after the device appears",
              mm_fix);
    } else if (properties.empty()) {
      // An empty record gives "" for both marks above. Without this branch it would pass into the
      // last one and be reported as ok, although nothing is known about the line.
      out.add(Level::note, "modemmanager",
              who + " runs; udev has no record of " + node.name +
                  ", so whether it probes the line cannot be seen",
              mm_fix);
    } else {
      out.add(Level::ok, "modemmanager",
              who + " runs; udev does not mark " + node.name +
                  " a candidate for it");
    }
  }
  if (!port || port->usb_id.empty()) {
    return;
  }
  // The rule is looked for whether or not brltty is running, because udev can start it when the
  // adapter appears. A running brltty is mentioned only where no rule matches, and then as ok.
  if (const std::string rule = serial::brltty_rule(root, port->usb_id);
      !rule.empty()) {
    out.add(Level::problem, "brltty",
            "brltty's udev rule " + rule + " matches " + port->usb_id +
                ": brltty takes the adapter for a Braille display when it "
                "appears",
            "sudo apt remove brltty, unless a Braille display is used");
  } else if (const serial::Process *brltty =
                 daemon_running(table, root + "/proc", "brltty", brltty_unit)) {
    out.add(Level::ok, "brltty",
            "brltty (" + std::to_string(brltty->pid) +
                ") runs; none of its udev rules matches " + port->usb_id);
  }
}

// Makes up to two independent findings: one for the kernel console, from the command line or from
// is_console, and one for a getty unit. A line can have both, and each needs its own fix.
void check_console(Findings &out, const serial::Node &node,
                   const std::string &root,
                   const std::vector<serial::UartAlias> &aliases) {
  std::vector<std::string> arguments;
  for (const std::string &argument : serial::console_arguments(root)) {
    // Cuts off the options: "ttyS0,115200n8" gives "ttyS0". Without a comma find returns npos and
    // substr keeps the whole string.
    const std::string name = argument.substr(0, argument.find(','));
    bool here = name == node.name;
    for (const serial::UartAlias &alias : aliases) {
      // The command line may use an alias. With console=serial0,115200 and a node named ttyS0 the
      // names differ, but the alias /dev/serial0 has the node's device number, so the argument
      // counts as this line's.
      here =
          here || (alias.path == "/dev/" + name && alias.number == node.number);
    }
    if (here) {
      arguments.push_back("console=" + argument);
    }
  }
  const bool active = serial::is_console(node.name, root);
  // Either sign is enough: the kernel may have the console here without an argument that names it,
  // and an argument may name the line while the console is not active on it.
  if (active || !arguments.empty()) {
    std::string text = "the kernel console is on " + node.name;
    if (!arguments.empty()) {
      text += " (" + arguments.front() + " on the kernel command line)";
    }
    // The fix quotes the argument as it was written, options included, so that it can be found on
    // the command line; only where none was seen is "console=" put together from the node's name.
    out.add(
        Level::problem, "console",
        text + ": kernel messages go to the controller, and a login "
               "prompt may follow",
        "remove " +
            (arguments.empty() ? "console=" + node.name : arguments.front()) +
            " from the kernel command line (cmdline.txt on a Raspberry "
            "Pi, GRUB_CMDLINE_LINUX in /etc/default/grub) and reboot");
  }
  if (const auto getty = serial::getty_unit(root, node.name)) {
    std::string text = getty->unit;
    text += getty->running ? " runs" : " does not run now";
    if (!getty->wanted_by.empty()) {
      text += " and starts at boot (" + getty->wanted_by.front() + ")";
    }
    // A generated unit is made anew at boot from the kernel command line, so disabling it would
    // not last: either the console argument goes or the unit is masked. An ordinary unit can
    // simply be disabled.
    out.add(Level::problem, "getty", text + ": a login prompt on the line",
            getty->generated
                ? "remove console=" + node.name +
                      " from the kernel command line, or sudo systemctl "
                      "mask --now " +
                      getty->unit
                : "sudo systemctl disable --now " + getty->unit);
  }
}

using serial::PiFamily;
using serial::PiPins;
using serial::PiUart;

// A string_view, so the functions below copy it into a std::string before they join it to other
// text with +.
constexpr std::string_view gpio = "GPIO 14 and 15 (header pins 8 and 10)";

// Where the model puts its UARTs, as the board finding ends.
std::string header_words(PiFamily family) {
  const std::string pins{gpio};
  switch (family) {
  case PiFamily::no_bluetooth:
    return "on this model " + pins + " carry the PL011";
  case PiFamily::bluetooth:
    return "on this model " + pins +
           " carry the mini UART and Bluetooth has the PL011, unless "
           "config.txt swaps them (dtoverlay=disable-bt or miniuart-bt); "
           "serial0 is the one on the pins";
  case PiFamily::pi5:
    return "on a Pi 5 serial0 is the debug connector's UART; " + pins +
           " carry UART0, ttyAMA0, once config.txt has dtparam=uart0=on";
  case PiFamily::unknown:
  case PiFamily::none:
    break;
  }
  return "mirolet does not know which UART this model has on " + pins;
}

// What each UART is called.
constexpr std::array<std::pair<PiUart, std::string_view>, 5> uart_names{{
    {PiUart::pl011, "the PL011"},
    {PiUart::mini_uart, "the mini UART"},
    {PiUart::debug, "the Pi 5's debug UART"},
    {PiUart::rp1_uart0, "RP1's UART0"},
    {PiUart::other, "another PL011, which overlays put on other GPIO pins (a "
                    "Pi 4's uart2 to uart5, a Pi 5's uart1 to uart4)"},
}};

// A value that is not in the table, such as PiUart::none, gives "a UART" rather than failing, so a
// new enumerator still produces a readable sentence.
std::string uart_words(PiUart uart) {
  const auto at =
      std::find_if(uart_names.begin(), uart_names.end(),
                   [uart](const auto &n) { return n.first == uart; });
  return std::string{at == uart_names.end() ? "a UART" : at->second};
}

// What config.txt needs so that a UART is on GPIO 14 and 15, and which
// device it then is.
std::string enable_words(PiFamily family) {
  // The Pi 5 needs its own answer because serial0 is the debug connector there: enable_uart=1 and
  // /dev/serial0 would not lead to the header pins.
  return family == PiFamily::pi5
             ? "dtparam=uart0=on in config.txt (/boot/firmware/config.txt), "
               "reboot, then use /dev/ttyAMA0"
             : "enable_uart=1 in config.txt (/boot/firmware/config.txt; "
               "/boot/config.txt before Bookworm), reboot, then use "
               "/dev/serial0";
}

// "use /dev/serial0 (ttyS0)" where serial0 is there, else "".
std::string serial0_words(const std::vector<serial::UartAlias> &aliases) {
  // Callers take "" to mean that there is no /dev/serial0, and then suggest how to enable a UART
  // instead.
  for (const serial::UartAlias &alias : aliases) {
    if (alias.path == "/dev/serial0") {
      return "use /dev/serial0 (" + alias.name + ")";
    }
  }
  return {};
}

// The model and its aliases, and where the model puts its UARTs.
void check_pi_board(Findings &out, const serial::PiBoard &board,
                    const std::vector<serial::UartAlias> &aliases) {
  std::string text = "this is a " + board.model + ": ";
  for (const serial::UartAlias &alias : aliases) {
    // Compares addresses to tell the first element, which works only because the loop variable is
    // a reference into the vector; a copy would have another address and the text would begin with
    // a comma. The loops in verdict and check_json use the same test.
    text += &alias == &aliases.front() ? "" : ", ";
    text += alias.path + " is " +
            (alias.name.empty() ? "a device sysfs does not know" : alias.name);
  }
  if (aliases.empty()) {
    text += "no /dev/serial0 or /dev/serial1 (Raspberry Pi OS's udev rule "
            "makes them)";
  }
  out.add(Level::ok, "pi_uart", text + "; " + header_words(board.family));
}

// Which UART the line is and where its wire goes, with what to use for a
// controller on GPIO 14 and 15 where it goes elsewhere.
void check_pi_line(Findings &out, const serial::Node &node,
                   const serial::PiLine &line, const std::string &root,
                   const serial::PiBoard &board,
                   const std::vector<serial::UartAlias> &aliases) {
  // One finding at most, chosen by where the line's wire goes. The level follows from what a
  // controller on the header would notice: ok if the line is on the pins, a problem if this Pi is
  // known to give it to Bluetooth, otherwise mostly a note.
  const std::string what = node.name + " is " + uart_words(line.uart);
  const std::string pins{gpio};
  const std::string fix = "for a controller on " + pins + ": ";
  const std::string serial0 = serial0_words(aliases);
  switch (line.pins) {
  case PiPins::header:
    out.add(Level::ok, "pi_uart",
            what + ", on " + pins +
                (line.by_default ? " by this model's default: no "
                                   "/dev/serial0 confirms it"
                                 : ""));
    return;
  case PiPins::bluetooth: {
    // Holds one or two ways to reach the pins. The first, through serial0 or by enabling the mini
    // UART, is there in each case; the second is added only if this line is the PL011, which can
    // be taken back from Bluetooth.
    std::vector<std::string> ways{
        serial0.empty()
            ? "enable_uart=1 in config.txt for the mini UART on them"
            : serial0};
    if (line.uart == PiUart::pl011) {
      ways.emplace_back("give them the PL011 with dtoverlay=disable-bt in "
                        "config.txt (Bluetooth goes), sudo systemctl disable "
                        "hciuart, and reboot");
    }
    // With two entries at most, front and back cover the whole list: one way gives "for a
    // controller on ...: A", two give "...: A, or B".
    const std::string fixes =
        fix + ways.front() + (ways.size() > 1 ? ", or " + ways.back() : "");
    // by_default means that the model's usual layout was assumed without a serial0 to confirm it.
    // The finding is then only a note, so an assumption does not make the check fail.
    if (line.by_default) {
      out.add(Level::note, "pi_uart",
              what +
                  ", which this model gives to Bluetooth unless config.txt "
                  "has dtoverlay=disable-bt or miniuart-bt (no /dev/serial0 "
                  "tells which here): then a controller on " +
                  pins + " does not get the byte",
              fixes);
    } else {
      out.add(Level::problem, "pi_uart",
              what + ", which this Pi gives to Bluetooth: a controller on " +
                  pins + " does not get the byte",
              fixes);
    }
    return;
  }
  case PiPins::debug_connector: {
    // RP1's UART0 by what it is rather than by its name.
    std::string uart0;
    // Classifies each listed port with the same pi_line used for the line itself. If a port proves
    // to be RP1's UART0, config.txt has enabled it already, and the fix names that device instead
    // of telling the user to edit and reboot.
    for (const serial::Port &other : serial::list_ports(root)) {
      if (serial::pi_line(board, other, aliases).uart == PiUart::rp1_uart0) {
        uart0 = "/dev/" + other.name;
      }
    }
    out.add(Level::note, "pi_uart",
            what +
                ", on the 3-pin debug connector between the HDMI ports, not "
                "on " +
                pins +
                ": that UART is ttyAMA0 after dtparam=uart0=on in config.txt",
            fix + (uart0.empty()
                       ? enable_words(board.family)
                       : "use " + uart0 + ", which config.txt has enabled"));
    return;
  }
  case PiPins::elsewhere:
    // Another PL011 is off the header because an overlay put it there, so it is reported as ok and
    // without a fix.
    if (line.uart == PiUart::other) {
      out.add(Level::ok, "pi_uart", what);
    } else {
      out.add(Level::note, "pi_uart",
              what + ", which is not on " + pins + " on this Pi",
              fix + (serial0.empty()
                         ? "use the PL011 (uart-pl011 in mirolet --list)"
                         : serial0));
    }
    return;
  // Adds nothing about the line; the board finding, made before this call, still tells where the
  // model has its UARTs.
  case PiPins::unknown:
    return;
  }
}

// A Raspberry Pi's findings: the model and its aliases, then which UART
// the line is and where its wire goes, as Raspberry Pi's documentation
// places them per model.
void check_pi(Findings &out, const CheckReport &report,
              const serial::Node &node, const serial::Port &port,
              const std::string &root, const serial::PiBoard &board,
              const std::vector<serial::UartAlias> &aliases) {
  const serial::PiLine line = serial::pi_line(board, port, aliases);
  // Leaves before the board finding too, so a port that is none of the Pi's UARTs gets no Pi
  // findings at all.
  if (line.uart == PiUart::none) {
    return;
  }
  check_pi_board(out, board, aliases);
  check_pi_line(out, node, line, root, board, aliases);
  // Reads the driver that examine stored in the report beforehand. The finding stands apart from
  // the one about pins: even a mini UART on the right pins has a baud rate that depends on the
  // core clock.
  if (report.driver == "bcm2835-aux-uart") {
    out.add(Level::note, "mini_uart",
            node.name +
                " is the mini UART: its baud rate follows the VPU core "
                "clock, and the controller reads garbage if that changes",
            "keep enable_uart=1 in config.txt and the core clock fixed "
            "(core_freq_min equal to core_freq), or put the PL011 on the "
            "header with dtoverlay=disable-bt");
  }
}

// What a missing device needs on a Raspberry Pi, where a UART's name
// appears only once config.txt enables the UART: serial0 and serial1, and
// a Pi 5's ttyAMA0. "" for any other device, or on another machine.
std::string missing_on_pi(const serial::PiBoard &board,
                          const std::vector<serial::UartAlias> &aliases,
                          const std::string &device, const std::string &root) {
  const std::string dev = root + "/dev/";
  // The paths are compared with the root in front: with an empty root "/dev/serial0" matches,
  // under another root only that tree's own /dev/serial0 does. ttyAMA0 counts on a Pi 5 alone.
  if (board.family == PiFamily::none ||
      (device != dev + "serial0" && device != dev + "serial1" &&
       (board.family != PiFamily::pi5 || device != dev + "ttyAMA0"))) {
    return {};
  }
  // Where serial0 is there it is the UART on the pins, but on a Pi 5.
  const std::string serial0 = serial0_words(aliases);
  return "for a controller on " + std::string{gpio} + ": " +
         (serial0.empty() || board.family == PiFamily::pi5
              ? enable_words(board.family)
              : serial0);
}

// The level's stable word in the JSON report.
std::string_view sent_name(serial::Sent level) {
  // The kernel case shares the return after the switch, which makes it the answer for a value
  // outside the enumerators too.
  switch (level) {
  case serial::Sent::transmitter:
    return "transmitter";
  case serial::Sent::adapter:
    return "adapter";
  case serial::Sent::kernel:
    break;
  }
  return "kernel";
}

// The node's own findings. False if it is no line to check further.
bool check_node(Findings &out, CheckReport &report, const serial::Node &node,
                const std::string &root, const serial::PiBoard &board,
                const std::vector<serial::UartAlias> &aliases) {
  const std::string &device = report.device;
  const std::string list_fix = "name the controller's line; mirolet --list "
                               "shows the serial devices";
  // Cases that return false end the whole examination. The three that break, an unknown device, a
  // pseudo-terminal's slave end and a serial line, go on to the test for the caller's own terminal
  // and then to the other checks.
  switch (node.kind) {
  case serial::NodeKind::missing:
    if (const std::string fix = missing_on_pi(board, aliases, device, root);
        !fix.empty()) {
      out.add(Level::problem, "node",
              device + " does not exist: on this " + board.model +
                  " it appears once config.txt enables the UART",
              fix);
    } else {
      out.add(Level::problem, "node", device + " does not exist",
              "plug the controller in, or " + list_fix);
    }
    return false;
  case serial::NodeKind::not_a_device:
    out.add(Level::problem, "node",
            device + " is no device node (" + node.resolved + ")", list_fix);
    return false;
  case serial::NodeKind::pty_master:
    out.add(Level::problem, "node",
            device + " is a pseudo-terminal master: opening it makes a new "
                     "pseudo-terminal",
            "name the other end, /dev/pts/N");
    return false;
  case serial::NodeKind::own_terminal:
    out.add(Level::problem, "node",
            device + " is whichever terminal the caller has", list_fix);
    return false;
  case serial::NodeKind::console:
    out.add(Level::problem, "node",
            device + " is a console (" + node.name + "), not a serial line",
            list_fix);
    return false;
  case serial::NodeKind::other_tty:
    out.add(Level::problem, "node",
            device + " is " + node.name +
                ", a tty with no serial hardware behind it",
            list_fix);
    return false;
  case serial::NodeKind::not_a_tty:
    out.add(Level::problem, "node",
            device + " is " + node.name + ", a " + node.subsystem +
                " device, not a terminal",
            list_fix);
    return false;
  case serial::NodeKind::unknown_device:
    // Only a note, and the check goes on: sysfs not knowing the number does not prove that the
    // device is no terminal. The open question goes to unseen.
    out.add(Level::note, "node",
            device + " is character device " +
                serial::device_number_text(node.number) +
                ", which sysfs does not know");
    report.unseen.emplace_back("whether " + device +
                               " is a terminal (only an open tells)");
    break;
  case serial::NodeKind::pty_slave:
    out.add(Level::ok, "node",
            device + " is pseudo-terminal " + node.name +
                ": the program on its other end reads the byte");
    // A pseudo-terminal has no port from which examine could take a driver, so the name is set
    // here. Without it the report would have no "sent" level for the line.
    report.driver = "pty";
    break;
  case serial::NodeKind::serial_line:
    break;
  }
  // Zero means that the session has no controlling terminal, so it must not be compared with a
  // node number. A match is a problem, yet the function still returns true, so that the user sees
  // the other findings in the same run.
  const dev_t own = serial::controlling_terminal(root + "/proc", "self");
  if (own != 0 && own == node.number) {
    out.add(Level::problem, "node",
            device + " is this session's own terminal: the byte and the "
                     "line settings would go to it",
            "run from another terminal, or " + list_fix);
  }
  return true;
}

} // namespace

CheckReport examine(const std::string &device, const std::string &root_dir) {
  const std::string root = serial::root_prefix(root_dir);
  CheckReport report;
  report.device = device;
  Findings out{report};
  const serial::Node node = serial::examine_node(device, root);
  report.node = node.resolved;
  report.name = node.name;
  const serial::PiBoard board = serial::pi_board(root);
  const std::vector<serial::UartAlias> aliases =
      serial::uart_aliases(serial::places_under(root));
  // On false the report goes back as it is, with the node's finding and no more: driver and sent
  // stay empty, and permissions, holders and locks are not looked at.
  const bool line = check_node(out, report, node, root, board, aliases);
  if (!line) {
    return report;
  }
  // Filled for a serial line only. For a pseudo-terminal or an unknown device it stays empty, and
  // the checks for grabbers, console and Pi are skipped below.
  std::optional<serial::Port> port;
  if (node.kind == serial::NodeKind::serial_line) {
    port = serial::describe_port(root, node.name);
    if (!port) {
      out.add(Level::problem, "node",
              device + " is " + node.name +
                  ", a serial port with no UART found behind it",
              "name a line that mirolet --list shows");
      return report;
    }
    // Has to be set before the "sent" finding and before check_pi, which both read it from the
    // report.
    report.driver = port->driver;
    std::string text = device + " is " + node.name + " (" +
                       serial::device_number_text(node.number) +
                       "), driven by " + port->driver;
    if (!port->usb_id.empty()) {
      text += ", USB " + port->usb_id;
      // Goes through pointers to avoid copying the strings, and leaves out empty ones: an adapter
      // that gives a product but no manufacturer gets no double space.
      for (const std::string *value :
           {&port->manufacturer, &port->product, &port->serial}) {
        if (!value->empty()) {
          text += " " + *value;
        }
      }
    }
    if (!port->uart.empty()) {
      text += ", UART " + port->uart;
    }
    out.add(Level::ok, "node", text);
  }
  // Empty only for a device sysfs does not know or a port that has no driver name; what "sent"
  // would mean there is not stated.
  if (!report.driver.empty()) {
    const serial::Sent level = serial::delivery_level(report.driver);
    report.sent = std::string{sent_name(level)};
    out.add(Level::note, "sent",
            "\"sent\" on " + report.driver + " means \"" +
                std::string{serial::describe(level)} + "\"");
  }
  // Taken once, so that check_holders and check_grabbers judge the same set of processes.
  const std::vector<serial::Process> table = serial::processes(root + "/proc");
  check_access(out, device, node, root);
  const serial::Walk walk =
      serial::walk_holders({node.resolved}, root + "/proc");
  // One path was asked for, so the first list is the one for this node. The reference points into
  // walk, which must stay alive as long as holders is used.
  const std::vector<serial::Holder> &holders = walk.holders.front();
  // The search has a limit on descriptors and on time. What was found is still used, and the
  // report says that a holder may be absent from it.
  if (!walk.finished) {
    report.unseen.emplace_back(
        "the descriptors of processes past the first " +
        std::to_string(serial::descriptor_limit) + " descriptors or " +
        std::to_string(serial::walk_limit.count()) +
        " ms of the search (a process among them may have it open)");
  }
  check_holders(out, report, node, root, table, holders);
  check_lock_files(out, device, node, root, holders);
  if (port) {
    check_grabbers(out, node, port, root, table);
    check_console(out, node, root, aliases);
    check_pi(out, report, node, *port, root, board, aliases);
  }
  // Added to each examination that gets this far, so the verdict of a full check names at least
  // one thing it could not see, even when it found no problem.
  report.unseen.emplace_back(
      "exclusive mode (TIOCEXCL) set by a holder (only an open tells)");
  return report;
}

// Gives 1 if at least one finding is a problem, otherwise 0. Notes and entries in unseen do not
// count, so a report with nothing but notes gives 0.
int check_status(const CheckReport &report) {
  return std::any_of(report.findings.begin(), report.findings.end(),
                     [](const Finding &f) { return f.level == Level::problem; })
             ? 1
             : 0;
}

namespace {

std::string_view level_name(Level level) {
  switch (level) {
  case Level::ok:
    return "ok";
  case Level::note:
    return "note";
  case Level::problem:
    break;
  }
  return "problem";
}

// Counts by the same test as check_status, so the status is 1 exactly when this number is above 0.
std::size_t problems(const CheckReport &report) {
  return static_cast<std::size_t>(std::count_if(
      report.findings.begin(), report.findings.end(),
      [](const Finding &f) { return f.level == Level::problem; }));
}

// Words the count for none, one or more: 2 gives "2 problems stand between you and /dev/ttyUSB0".
// What could not be seen follows in either case, so that a count of zero is not read as a promise.
std::string verdict(const CheckReport &report) {
  const std::size_t count = problems(report);
  std::string text =
      count == 0
          ? "nothing this check can see stands between you and " + report.device
          : std::to_string(count) +
                (count == 1 ? " problem stands" : " problems stand") +
                " between you and " + report.device;
  if (!report.unseen.empty()) {
    text += "; what this check cannot see:";
    for (const std::string &unseen : report.unseen) {
      text += (&unseen == &report.unseen.front() ? " " : "; ") + unseen;
    }
  }
  return text;
}

} // namespace

std::string check_text(const CheckReport &report) {
  std::string text;
  for (const Finding &finding : report.findings) {
    text += level_name(finding.level);
    // The topic, text and fix pass through shown because they can hold strings from outside the
    // program, such as process commands, lock file names and USB descriptors. The level is one of
    // three fixed words and is written directly.
    text += ": " + shown(finding.topic) + ": " + shown(finding.text);
    if (!finding.fix.empty()) {
      // An empty fix means that there is nothing to do, and the line ends with the text.
      text += "; fix: " + shown(finding.fix);
    }
    text += '\n';
  }
  text += "verdict: " + shown(verdict(report)) + "\n";
  return text;
}

// Builds the object by hand, so the quoting rests on json_shown and json_string: each string value
// must go through one of them, or a quotation mark in a name would break the output.
std::string check_json(const CheckReport &report) {
  std::string json = "{\"device\": " + json_shown(report.device) +
                     ", \"node\": " + json_shown(report.node) +
                     ", \"name\": " + json_shown(report.name) +
                     ", \"driver\": " + json_shown(report.driver) +
                     ", \"sent\": " + json_shown(report.sent) +
                     ",\n \"findings\": [";
  for (const Finding &finding : report.findings) {
    // The separator comes before each element and not after it, so there is no trailing comma, and
    // a report without findings gives an empty array.
    json += &finding == &report.findings.front() ? "\n  " : ",\n  ";
    json += "{\"level\": " + json_string(level_name(finding.level)) +
            ", \"topic\": " + json_shown(finding.topic) +
            ", \"text\": " + json_shown(finding.text) +
            ", \"fix\": " + json_shown(finding.fix) + "}";
  }
  json += "],\n \"unseen\": [";
  for (const std::string &unseen : report.unseen) {
    json +=
        (&unseen == &report.unseen.front() ? "" : ", ") + json_shown(unseen);
  }
  // The problem count and the status are written as numbers without quotes. Both are worked out
  // from the report here rather than stored in it, so they cannot disagree with the findings
  // listed above.
  json += "],\n \"problems\": " + std::to_string(problems(report)) +
          ", \"verdict\": " + json_shown(verdict(report)) +
          ", \"status\": " + std::to_string(check_status(report)) + "}\n";
  return json;
}

} // namespace mirolet
