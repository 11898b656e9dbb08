#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// What a path names, told from the file system, sysfs and the device
// number alone: the node is never opened, as an open of a serial line
// raises DTR and resets many boards.
namespace serial {

enum class NodeKind {
  missing,        // nothing there, or a link that leads nowhere
  not_a_device,   // a regular file, a directory, a FIFO, a block device
  serial_line,    // a tty with hardware behind it (sysfs has its device)
  pty_slave,      // a pseudo-terminal's line end (/dev/pts/N)
  pty_master,     // /dev/ptmx or a BSD pty master: opening it makes a pty
  own_terminal,   // /dev/tty: whatever terminal the opener has
  console,        // /dev/console, the virtual consoles /dev/tty0 to tty63
  other_tty,      // a tty that sysfs shows without a device behind it
  not_a_tty,      // a character device of another class (sysfs says)
  unknown_device, // a character device sysfs does not know
};

struct Node {
  NodeKind kind = NodeKind::missing;
  std::string resolved;  // the node the path leads to, "" if none
  dev_t number = 0;      // character devices: the device number
  std::string name;      // the kernel's name for it, where sysfs has one
  std::string subsystem; // not_a_tty: the class sysfs puts it in
};

// The node path leads to, with sysfs read under root ("" or "/" for the
// real one, a fake tree in tests): the kernel's name and class come from
// root/sys/dev/char/MAJ:MIN, so that every name of a device (a by-id link,
// /dev/serial0, a container's own /dev) tells the same. Pseudo-terminals,
// /dev/tty and the consoles are told by their fixed device numbers.
[[nodiscard]] Node examine_node(const std::string &path,
                                const std::string &root);

} // namespace serial
