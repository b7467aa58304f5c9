#include "Halyard/RestartSrv/Args.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "Halyard/Global.hpp"
#include "TestUtil.hpp"

using namespace Halyard::RestartSrv;
using Args = std::vector<std::string>;

namespace {
std::string show(const Args& a) {
  std::string s;
  for (const auto& x : a) s += "[" + x + "]";
  return s;
}
}  // namespace

TEST(ParseArgv, OptionTable) {
  struct Case {
    Args argv;
    ParsedArgs expected;
    Args left;
  } cases[] = {
      {{}, {RESTART, false, false, 0, {}, {}}, {}},
      {{"--verbose"}, {RESTART, false, false, 1, {}, {}}, {}},
      {{"--verbose", "--verbose"}, {RESTART, false, false, 1, {}, {}}, {}},
      {{"--debug"}, {RESTART, false, false, 2, {}, {}}, {}},
      {{"--debug", "--nodebug"}, {RESTART, false, false, 0, {}, {}}, {}},
      {{"--stop", "--status"}, {0, false, true, 0, {}, {}}, {}},
      {{"--status", "--stop"}, {STOP, false, false, 0, {}, {}}, {}},
      {{"--norestart"}, {0, false, true, 0, {}, {}}, {}},
      {{"--stop", "--nostop"}, {RESTART, false, false, 0, {}, {}}, {}},
      {{"--reload"}, {RELOAD, false, false, 0, {}, {}}, {}},
      {{"--check", "--graceful", "--attempt", "3"}, {0, true, false, 0, {}, {}}, {}},
      {{"--attempt", "3", "--nograceful"}, {RESTART, false, false, 0, std::string("3"), false}, {}},
      {{"--attempt=x2", "--graceful"}, {RESTART, false, false, 0, std::string("x2"), true}, {}},
      {{"-stop"}, {STOP, false, false, 0, {}, {}}, {}},
      {{"--no-reload"}, {RESTART, false, false, 0, {}, {}}, {}},
      // Unknown arguments stay, in order, and are not reported.
      {{"--force", "restart", "--restart", "--hard", "--from-systemd"},
       {RESTART, false, false, 0, {}, {}},
       {"--force", "restart", "--hard", "--from-systemd"}},
      {{"--stop=1", "--attempt"}, {RESTART, false, false, 0, {}, {}}, {"--stop=1", "--attempt"}},
      {{"--", "--stop"}, {RESTART, false, false, 0, {}, {}}, {"--", "--stop"}},
  };
  for (const auto& c : cases) {
    Halyard::Global::argv() = c.argv;
    ParsedArgs got = parseargv();
    EXPECT_EQ(got, c.expected) << show(c.argv);
    EXPECT_EQ(Halyard::Global::argv(), c.left) << show(c.argv);
  }
}

TEST(ParseArgv, CheckModeHeaderOnlyInCheckMode) {
  ::setenv("RESTARTSRV_CHECKMODE_HEADER", "1", 1);
  halyard_test::CaptureFd out(1);
  Halyard::Global::argv() = {"--status"};
  parseargv();
  Halyard::Global::argv() = {"--check"};
  parseargv();
  std::string printed = out.finish();
  ::unsetenv("RESTARTSRV_CHECKMODE_HEADER");
  EXPECT_EQ(printed, CHECKMODE_HEADER);
}
