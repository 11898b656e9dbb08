/*
 * Finds what the system itself runs on a tty, by looking only at files under the given root and
 * never asking systemd. console_arguments takes the console values from the kernel command line;
 * getty_unit looks for boot links and a live control group. The two are independent and keep no
 * state.
 */
#include "host/console.hpp"

#include "util/paths.hpp"

#include <algorithm>
#include <string_view>
#include <sys/stat.h>

namespace serial {

std::vector<std::string> console_arguments(const std::string &root) {
  std::vector<std::string> found;
  for (const std::string &word : words(small_file(root + "/proc/cmdline"))) {
    // Matches only at the start of a word, so netconsole= is not taken. The prefix is 8 characters
    // long: console=tty1 gives tty1.
    if (word.starts_with("console=")) {
      found.push_back(word.substr(8));
    }
  }
  return found;
}

std::optional<GettyUnit> getty_unit(const std::string &root,
                                    const std::string &name) {
  // A unit's instance name escapes '/' as '-' (pts/3 would be pts-3); a
  // serial getty runs on a kernel name without one, and none on a pty.
  if (name.empty() || name.find('/') != std::string::npos) {
    return std::nullopt;
  }
  GettyUnit getty;
  getty.unit = "serial-getty@" + name + ".service";
  for (const char *dir :
       {"/etc/systemd/system", "/run/systemd/system", "/run/systemd/generator",
        "/run/systemd/generator.late"}) {
    for (const char *target :
         {"getty.target.wants", "multi-user.target.wants"}) {
      const std::string link = root + dir + "/" + target + "/" + getty.unit;
      struct stat status {};
      // lstat examines the link itself, so one whose target does not resolve under root still
      // counts.
      if (::lstat(link.c_str(), &status) == 0) {
        // Recorded without root, as the path reads on the running system.
        getty.wanted_by.push_back(std::string{dir} + "/" + target + "/" +
                                  getty.unit);
        // The prefix covers generator.late too, and once set the flag stays set whatever later
        // directories hold.
        getty.generated = getty.generated || std::string_view{dir}.starts_with(
                                                 "/run/systemd/generator");
      }
    }
  }
  // Escaped by systemd: "system-serial\x2dgetty.slice".
  const std::string cgroup = root +
                             "/sys/fs/cgroup/system.slice/"
                             "system-serial\\x2dgetty.slice/" +
                             getty.unit;
  struct stat status {};
  getty.running = ::stat(cgroup.c_str(), &status) == 0;
  // Either sign is enough: a getty started by hand has no link, and one that is linked may not be
  // running.
  if (getty.wanted_by.empty() && !getty.running) {
    return std::nullopt;
  }
  return getty;
}

} // namespace serial
