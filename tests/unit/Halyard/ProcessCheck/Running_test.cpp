#include "Halyard/ProcessCheck/Running.hpp"

#include <gtest/gtest.h>

#include "Halyard/Exception.hpp"
#include "ProcTestUtil.hpp"

using Halyard::ProcessCheck::Running;

namespace {

std::string failure_kind(Running::Args args) {
  try {
    Running r(args);
    r.check_all();
    return "";
  } catch (const Halyard::Exception& e) {
    return e.kind();
  }
}

}  // namespace

TEST(ProcessCheckRunning, ChecksPatternIgnoreRulesAndOwner) {
  halyard_test::TempDir dir;
  halyard_test::Children kids;
  // A program name with pattern characters, to show text patterns are literal.
  std::string prog = halyard_test::unique_sleep(dir, "hy.s+d");
  pid_t child = kids.add(halyard_test::spawn({prog, "30"}));
  ASSERT_TRUE(halyard_test::wait_for_cmdline(child, prog + " 30"));
  std::string pid = std::to_string(child);
  std::string me = std::to_string(::geteuid());
  auto regex = [](const char* p) { return std::make_shared<const Halyard::Regex>(p); };

  struct Case {
    Running::Args args;
    const char* kind;  // "" = passes
  } cases[] = {
      {{pid, me, std::string("HY.S+D")}, ""},          // literal, case-insensitive
      {{pid, me, std::string("hyxs+d")}, "Process::PatternMismatch"},  // "." is no wildcard
      {{pid, me, regex("hy\\.s\\+d\\d+x\\d+ 30$")}, ""},
      {{pid, me, regex("^sleep")}, "Process::PatternMismatch"},
      {{pid, "4000000000", std::string("hy.s+d")}, "Process::OwnerMismatch"},
      {{pid, me, std::string("")}, "MissingParameter"},
      {{pid, me, std::shared_ptr<const Halyard::Regex>()}, "InvalidParameter"},
      {{pid, "no-such-user-xyz", std::string("hy")}, "InvalidParameter"},
      {{"0", me, std::string("hy")}, "InvalidParameter"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_kind(c.args), c.kind) << c.kind;
  if (::geteuid() == 0) {
    EXPECT_EQ(failure_kind({pid, "root", std::string("hy.s+d")}), "");
  }

  Running r({pid, me, std::string("hy.s+d")});
  EXPECT_EQ(r.pid_object().pid(), child);
  halyard_test::kill_and_reap(child);
  EXPECT_EQ(failure_kind({pid, me, std::string("hy.s+d")}), "Process::Ended");
  EXPECT_THROW(r.check_all(), Halyard::Exception);  // pinned process gone (command line was not read yet)
}

TEST(ProcessCheckRunning, IgnoredCommandOnlyWhenAsked) {
  halyard_test::TempDir dir;
  halyard_test::Children kids;
  // A process watching a log looks like the service but is only a watcher.
  std::string tail = halyard_test::unique_sleep(dir, "tail");
  pid_t child = kids.add(halyard_test::spawn({"/bin/bash", "-c", "exec -a 'tail -f /var/log/exim_mainlog' \"$0\" 30", tail}));
  // The shell's own command line holds the name too: wait for the exec.
  ASSERT_TRUE(halyard_test::wait_for_cmdline_start(child, "tail -f /var/log/exim_mainlog"));
  std::string pid = std::to_string(child);
  std::string me = std::to_string(::geteuid());
  EXPECT_EQ(failure_kind({pid, me, std::string("exim"), false}), "");
  EXPECT_EQ(failure_kind({pid, me, std::string("exim"), true}), "Process::IgnoredCommand");
}
