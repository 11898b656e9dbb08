// Whose lock file counts, as a table over the facts the run gathers: file
// type x writer x what the file names, and whether others could have
// rewritten it.
#include "serial/lock_rule.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace serial {
namespace {

struct Row {
  const char *name;
  LockFacts facts;
  Verdict verdict;
  bool replace;
  std::string why; // what the listing says, for a file that is no claim
  bool unsure = false;
};
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class LockRule : public testing::TestWithParam<Row> {};

TEST_P(LockRule, JudgesTheFileByItsWriterAndWhatItNames) {
  const Row &row = GetParam();
  const Judgement judgement = judge(row.facts);
  EXPECT_EQ(judgement.verdict, row.verdict);
  EXPECT_EQ(judgement.replace, row.replace);
  EXPECT_EQ(std::string{judgement.why}, row.why);
  EXPECT_EQ(judgement.unsure, row.unsure);
}

constexpr auto regular = FileType::regular;
const std::string stranger_why = "written by a user who may not use the line";
const std::string reused_why = "its PID now belongs to another user's process";
const std::string hidden_why =
    "its writer cannot be placed: the process it names is hidden";
constexpr auto alive = Named::alive;
// The named process's real UID against the file's owner.
constexpr auto owners = Runner::owner;
constexpr auto others = Runner::other;
constexpr auto unseen = Runner::unseen;

// A claim: the line is busy, and the file is left alone.
Row counts(const char *name, const LockFacts &facts) {
  return {name, facts, Verdict::counts, false, ""};
}
// No claim, for the reason given; the run may take the name.
Row ignored(const char *name, const LockFacts &facts, std::string why) {
  return {name, facts, Verdict::ignored, true, std::move(why)};
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LockRule,
    testing::Values(
        // A writer who could not have used the line: no claim, whatever
        // process it names, and the run may take the name.
        Row{"stranger_pid_1",
            {regular, Writer::stranger, false, false, Named::pid_1},
            Verdict::ignored,
            true,
            stranger_why},
        Row{"stranger_live",
            {regular, Writer::stranger, false, false, alive, owners},
            Verdict::ignored,
            true,
            stranger_why},
        // A member the files cannot place (LDAP, sssd, pam_group: no
        // /etc/group line, the file's group the member's own): the
        // owner's own live process shows the owner's groups.
        counts("unlisted_member_own_process_in_the_group",
               {regular, Writer::stranger, false, false, alive, owners, true}),
        ignored("owners_process_without_the_group",
                {regular, Writer::stranger, false, false, alive, owners},
                stranger_why),
        // A stranger may name a member's process: its groups are not the
        // stranger's.
        ignored("stranger_naming_a_members_process",
                {regular, Writer::stranger, false, false, alive, others, true},
                stranger_why),
        // Only a live process's groups tell: a dead one's PID is anyone's.
        ignored("owners_groups_but_dead",
                {regular, Writer::stranger, false, false, Named::dead, owners,
                 true},
                stranger_why),
        ignored("unlisted_member_rewritable",
                {regular, Writer::stranger, true, false, alive, owners, true},
                "writable by users who may not use the line"),
        // The process's status is hidden (hidepid): the run cannot place
        // the writer and does not wait, but the file may be a member's.
        Row{"stranger_hidden_process",
            {regular, Writer::stranger, false, false, alive, unseen},
            Verdict::ignored,
            true,
            hidden_why,
            true},
        counts("member_hidden_process",
               {regular, Writer::group_member, false, false, alive, unseen}),
        // The member /etc/group lists, as before: its own process counts
        // whatever its groups say (its groups were read at its login).
        counts("listed_member_own_process",
               {regular, Writer::group_member, false, false, alive, owners}),
        counts("listed_member_own_process_in_the_group",
               {regular, Writer::group_member, false, false, alive, owners,
                true}),
        // A run ended by SIGKILL left root:dialout files; their PID came
        // round to another user's process, which cannot have written them.
        ignored("root_file_pid_reused_by_another_user",
                {regular, Writer::root, false, false, alive, others},
                reused_why),
        ignored("group_file_pid_reused_by_a_member",
                {regular, Writer::device_group, false, false, alive, others,
                 true},
                reused_why),
        // Unless that process has the line open: a daemon that wrote its
        // file as root and then became its own user.
        counts("root_file_process_of_another_user_holding_the_line",
               {regular, Writer::root, false, false, alive, others, false,
                true}),
        // Root's file and a root process: root's own, whether minicom or a
        // daemon that took the PID; root could hold the line anyway.
        counts("root_file_root_process",
               {regular, Writer::root, false, false, alive, owners}),
        Row{"stranger_unreadable",
            {regular, Writer::stranger, false, false, Named::unreadable},
            Verdict::ignored,
            true,
            stranger_why},
        Row{"stranger_dead",
            {regular, Writer::stranger, false, false, Named::dead},
            Verdict::ignored,
            true,
            stranger_why},
        // Not a file at all: never a claim, never replaced, even root's.
        Row{"fifo",
            {FileType::fifo, Writer::root, false, false, Named::alive},
            Verdict::junk,
            false,
            "a FIFO, not a lock file"},
        Row{"directory",
            {FileType::directory, Writer::stranger, false, false, Named::alive},
            Verdict::junk,
            false,
            "a directory, not a lock file"},
        Row{"symlink",
            {FileType::symlink, Writer::root, false, false, Named::alive},
            Verdict::junk,
            false,
            "a symbolic link, not a lock file"},
        Row{"device_node",
            {FileType::other, Writer::root, false, false, Named::alive},
            Verdict::junk,
            false,
            "not a regular file"}),
    [](const auto &info) { return std::string{info.param.name}; });

// Every writer who may use the line stands alike: the file's mode and links
// and what it names decide, whoever that writer is. Each such writer with
// each naming, so that no writer's file is judged by another branch than
// the rest; and the stranger's file, no claim whatever it names.
TEST(LockRule, EveryWriterWhoMayUseTheLineIsJudgedAlike) {
  struct Naming {
    Named named;
    Verdict verdict;
    bool replace;
    std::string why;
  };
  const std::vector<Naming> namings{
      {Named::alive, Verdict::counts, false, ""},
      // Its owner may use the line and it cannot be read (mode 0600): the
      // claim stands.
      {Named::unreadable, Verdict::counts, false, ""},
      {Named::dead, Verdict::stale, true, ""},
      {Named::this_run, Verdict::stale, true, ""},
      {Named::pid_1, Verdict::ignored, true, "names PID 1"},
      // Possibly a locker between creating and writing its file.
      {Named::nothing, Verdict::ignored, false, "names no process"},
  };
  const std::vector<std::pair<Writer, const char *>> trusted{
      {Writer::root, "root"},
      {Writer::anyone, "anyone"},
      {Writer::device_owner, "device_owner"},
      {Writer::device_group, "device_group"},
      {Writer::group_member, "group_member"},
      {Writer::acl_user, "acl_user"},
      {Writer::holder, "holder"},
  };
  const auto expect = [](const LockFacts &facts, Verdict verdict, bool replace,
                         const std::string &why, bool unsure = false) {
    const Judgement judgement = judge(facts);
    EXPECT_EQ(judgement.verdict, verdict);
    EXPECT_EQ(judgement.replace, replace);
    EXPECT_EQ(std::string{judgement.why}, why);
    EXPECT_EQ(judgement.unsure, unsure);
  };
  for (const auto &[writer, writer_name] : trusted) {
    for (const Naming &naming : namings) {
      SCOPED_TRACE(std::string{writer_name} + " naming " +
                   std::to_string(static_cast<int>(naming.named)));
      // The owner's own process, where it names a live one.
      const Runner runner =
          naming.named == alive ? Runner::owner : Runner::unseen;
      expect({regular, writer, false, false, naming.named, runner},
             naming.verdict, naming.replace, naming.why);
      // Contents that others could have written are no one's word, nor a
      // file with other names that others could have linked.
      expect({regular, writer, true, false, naming.named, runner},
             Verdict::ignored, true,
             "writable by users who may not use the line");
      expect({regular, writer, false, true, naming.named, runner},
             Verdict::ignored, true, "has other hard links");
    }
  }
  for (const Naming &naming : namings) {
    SCOPED_TRACE("stranger naming " +
                 std::to_string(static_cast<int>(naming.named)));
    for (const bool rewritable : {false, true}) {
      expect({regular, Writer::stranger, rewritable, false, naming.named,
              Runner::unseen},
             Verdict::ignored, true,
             naming.named == alive ? hidden_why : stranger_why,
             naming.named == alive);
    }
  }
}

} // namespace
} // namespace serial
