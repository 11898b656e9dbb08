#pragma once

#include "host/places.hpp"
#include "util/fd.hpp"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// The names a character device goes by, found from its number rather than
// from the path a caller happened to use: a udev symlink such as
// /dev/serial0, a node bound into a sandbox, and the kernel's own node all
// lead to the same answer.
namespace serial {

// The kernel's name of the device ("ttyS1", from the link
// places.sys_dev_char/MAJ:MIN), or "" for a number sysfs does not know,
// such as a pseudo-terminal's, or a name that could lead outside /dev.
[[nodiscard]] std::string kernel_name(dev_t device, const LockPlaces &places);

// Paths under /dev: the node of the device's kernel name (from the link
// places.sys_dev_char/MAJ:MIN), then each symlink udev made for it (the
// "S:" lines of places.udev_data/cMAJ:MIN), then each link or node directly
// under places.dev that leads to the device (/dev/serial0, a hand-made
// /dev/fan: the entry is the name, udev's database or not; links into /proc
// such as /dev/stdin are the reader's own descriptors, not names), without
// repeats. Nothing for a number none of them knows, such as a
// pseudo-terminal's.
[[nodiscard]] std::vector<std::string> device_names(dev_t device,
                                                    const LockPlaces &places);

// Where a path leads, looked up step by step so that no step enters a file
// system that could keep the caller waiting: anyone may put a link or a
// file in /dev/shm, and mount a FUSE file system on it that stops
// answering. Each step opens one entry with O_PATH and without following
// it (which asks no file system anything) from the directory the walk holds
// open, and is looked at only if the mount it landed on, by the ID its
// fdinfo gives, is in the mount table read when this was made
// (places.proc/self/mountinfo) and is the root one or a
// kernel_local_file_system (holders.hpp). A mount made afterwards has an ID
// the table lacks, so one that appears between two steps is never entered.
// Where places.proc has no mount table (a fake tree), every mount is taken
// as local.
class Lookup {
public:
  explicit Lookup(const LockPlaces &places);

  // Whether the absolute path names the character device, following at
  // most 8 links by hand (reading a link never enters its target) and
  // taking ".." as the parent of where the walk stands. False for anything
  // it may not look at, a path that is not absolute, or one of more than 64
  // steps.
  [[nodiscard]] bool leads_to(const std::string &path, dev_t device) const;

private:
  struct Directory {
    std::string path;                              // absolute, "" for the root
    Fd fd;                                         // O_PATH
    std::optional<std::vector<std::string>> names; // sorted, once read
    bool listed = false;
  };

  // The entry name in dir, opened O_PATH without following it; an empty Fd
  // if it cannot be, or lies on a mount that may not be looked at.
  [[nodiscard]] Fd open_step(const Directory &dir,
                             const std::string &name) const;
  [[nodiscard]] bool may_look(int fd) const;
  // Whether the directory may have an entry of that name: false only when
  // its listing, read once and kept, lacks it, so that a thousand names
  // into one directory cost one read of it.
  [[nodiscard]] bool may_hold(Directory &dir, const std::string &name) const;

  std::string proc_;
  bool have_table_ = false;
  // Each mount's ID and whether its file system may be looked at.
  std::vector<std::pair<int, bool>> mounts_;
  // Directories the walk has stood in, held open: every name into one
  // directory passes the same ones. directories_[0] is the root.
  mutable std::vector<Directory> directories_;
};

// Raspberry Pi OS's names for a Pi's two UARTs, which its udev rule makes:
// /dev/serial0 for the one it takes for the primary (on GPIO 14 and 15, but
// on a Pi 5 the debug connector's), /dev/serial1 for the other.
struct UartAlias {
  std::string path; // "/dev/serial0", as the system names it
  dev_t number = 0; // the character device it leads to
  std::string name; // that device's kernel name, "" if sysfs does not know
};

// serial0, then serial1, as places.dev has them: only those that lead to
// a character device.
[[nodiscard]] std::vector<UartAlias> uart_aliases(const LockPlaces &places);

} // namespace serial
