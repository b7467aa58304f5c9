#include "Halyard/SafeRun/Children.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include "Halyard/PsParser/Fallback.hpp"
#include "Halyard/RestartSrv/Systemd.hpp"
#include "Halyard/SafeRun/Object.hpp"
#include "ProcTestUtil.hpp"

namespace Children = Halyard::SafeRun::Children;

namespace {
// True once the process ignores TERM (its shell has set the trap).
bool ignores_term(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    const std::string status = halyard_test::slurp("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("SigIgn:\t");
    if (at != std::string::npos && (std::stoull(status.substr(at + 8, 16), nullptr, 16) >> (SIGTERM - 1)) & 1)
      return true;
    ::usleep(10000);
  }
  return false;
}

bool reaped(pid_t pid) {
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}
}  // namespace

// What the TERM handler does: listed helpers end (a TERM-ignoring one by
// KILL after the grace), are reaped and forgotten; others are left alone.
TEST(SafeRunChildren, EndAllEndsListedHelpersOnly) {
  const pid_t plain = halyard_test::spawn({"/bin/sleep", "30"});
  const pid_t stubborn = halyard_test::spawn({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.1; done"});
  const pid_t daemon = halyard_test::spawn({"/bin/sleep", "30"});
  Children::add(plain);
  Children::add(stubborn);
  ASSERT_TRUE(ignores_term(stubborn));
  Children::end_all(0.5);
  EXPECT_TRUE(reaped(plain));
  EXPECT_TRUE(reaped(stubborn));
  EXPECT_FALSE(Children::listed(plain));
  EXPECT_FALSE(Children::listed(stubborn));
  EXPECT_EQ(::waitpid(daemon, nullptr, WNOHANG), 0) << "an unlisted child was ended";
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
}

// Huge limits turned into a deadline overflowed the clock's 64-bit count
// (undefined behaviour that happened to wrap); they are cut to MAX_LIMIT.
TEST(SafeRunChildren, HugeLimitsBecomeTheLatestDeadlineNotAnOverflow) {
  const auto now = std::chrono::steady_clock::now();
  const auto latest = now + std::chrono::seconds(static_cast<long long>(Children::MAX_LIMIT));
  for (double limit : {1e9, 1e12, 1e300, std::numeric_limits<double>::infinity()}) {
    const auto d = Children::deadline_in(limit);
    EXPECT_GE(d, latest) << limit;
    EXPECT_LT(d, latest + std::chrono::hours(1)) << limit;
  }
  EXPECT_LT(Children::deadline_in(2), now + std::chrono::hours(1));
}

TEST(SafeRunChildren, ReapUntilGivesUpAtTheDeadlineAndLeavesTheChildListed) {
  const pid_t pid = halyard_test::spawn({"/bin/sleep", "30"});
  Children::add(pid);
  auto status = Children::reap_until(pid, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  EXPECT_FALSE(status);
  EXPECT_TRUE(Children::listed(pid));
  ::kill(pid, SIGKILL);
  status = Children::reap_until(pid, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_FALSE(Children::listed(pid));
  EXPECT_TRUE(reaped(pid));
}

namespace {
// A stand-in for the tool: a forked copy whose TERM handler does what the
// tool's does, running `helper`, which starts a program that writes its PID
// to `pid_file` and sleeps.
extern "C" void end_helpers_and_exit(int) {
  Children::end_all(0.5);
  ::_exit(143);
}

pid_t tool_running(const std::function<void()>& helper) {
  const pid_t tool = ::fork();
  if (tool == 0) {
    ::signal(SIGTERM, end_helpers_and_exit);
    helper();
    ::_exit(0);
  }
  return tool;
}

pid_t pid_from(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    const std::string text = halyard_test::slurp(path);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}
}  // namespace

// `systemctl restart` run for a service definition, and the ps and mount
// fallbacks, were started outside the runner and never listed: a TERM to the
// tool left them running without a parent.
TEST(SafeRunChildren, TermEndsRunSystemctlAndCaptureOutputHelpers) {
  halyard_test::TempDir dir;
  const std::string pid_file = dir / "helper.pid";
  const std::string program = dir / "helper";
  halyard_test::spew(program, "#!/bin/sh\necho $$ >" + pid_file + "\nexec sleep 30\n");
  ::chmod(program.c_str(), 0755);
  namespace Systemd = Halyard::RestartSrv::Systemd;
  const std::string saved = Systemd::SYSTEMCTL;
  Systemd::SYSTEMCTL = program;
  struct Case {
    const char* name;
    std::function<void()> helper;
  } cases[] = {
      {"_run_systemctl", [] { Systemd::_run_systemctl({"restart", "--", "x.service"}); }},
      {"capture_output", [&] { Halyard::PsParser::Fallback::capture_output({program}); }},
  };
  for (const auto& c : cases) {
    ::unlink(pid_file.c_str());
    const pid_t tool = tool_running(c.helper);
    const pid_t helper = pid_from(pid_file);
    ASSERT_GT(helper, 1) << c.name;
    ASSERT_TRUE(halyard_test::wait_for_cmdline(helper, "sleep")) << c.name;
    ::kill(tool, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(tool, &status, 0), tool) << c.name;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << c.name;
    // The handler reaps what it ends before the tool exits.
    const bool left = ::kill(helper, 0) == 0;
    EXPECT_FALSE(left) << c.name << ": the helper outlived the tool";
    if (left && halyard_test::cmdline_of(helper).find("sleep 30") != std::string::npos) ::kill(helper, SIGKILL);
  }
  Systemd::SYSTEMCTL = saved;
}

// A configuration test is a script whose real work runs in a child of its
// own (a control script): a TERM to the tool ended the script alone, and
// that child, ignoring TERM, ran on without a parent. A helper started in a
// group of its own ends with the whole group.
TEST(SafeRunChildren, TermEndsTheWholeGroupOfAGroupHelper) {
  halyard_test::TempDir dir;
  const std::string sleeper = halyard_test::unique_sleep(dir, "grandchild");
  const std::string pid_file = dir / "grandchild.pid";
  const pid_t tool = tool_running([&] {
    Halyard::SafeRun::Options o;
    o.program = "/bin/sh";
    o.args = {"-c", "sh -c 'trap \"\" TERM; echo $$ >" + pid_file + "; exec " + sleeper + " 30' & wait"};
    o.own_group = true;
    Halyard::SafeRun::Object run(std::move(o));
  });
  const pid_t grandchild = pid_from(pid_file);
  ASSERT_GT(grandchild, 1);
  ASSERT_TRUE(halyard_test::wait_for_cmdline(grandchild, sleeper));
  ::kill(tool, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(tool, &status, 0), tool);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143);
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = halyard_test::cmdline_of(grandchild).find(sleeper) == std::string::npos;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(ended) << "the helper's TERM-ignoring child outlived the tool";
}

// The same child got every descriptor the tool had open without
// close-on-exec, and the tool's blocked signals. (The stand-in is Python:
// a shell would clear the signal mask itself.)
TEST(SafeRunChildren, RunSystemctlChildGetsOnlyStandardDescriptorsAndNoBlockedSignals) {
  halyard_test::TempDir dir;
  const std::string program = dir / "systemctl";
  const std::string report = dir / "report";
  const std::string marker = dir / "marker";
  halyard_test::spew(marker, "");
  halyard_test::spew(program,
                     "#!/usr/bin/python3\n"
                     "import os\n"
                     "blocked = [l for l in open('/proc/self/status') if l.startswith('SigBlk:')][0]\n"
                     "leaked = [f for f in os.listdir('/proc/self/fd')\n"
                     "          if os.path.realpath('/proc/self/fd/' + f) == '" + marker + "']\n"
                     "open('" + report + "', 'w').write(blocked + ('leaked\\n' if leaked else ''))\n");
  ::chmod(program.c_str(), 0755);
  namespace Systemd = Halyard::RestartSrv::Systemd;
  const std::string saved = Systemd::SYSTEMCTL;
  Systemd::SYSTEMCTL = program;
  const int leaky = ::open(marker.c_str(), O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaky, 3);
  sigset_t usr2, old;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, &old);
  const int status = Systemd::_run_systemctl({"status"});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaky);
  Systemd::SYSTEMCTL = saved;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(halyard_test::slurp(report), "SigBlk:\t0000000000000000\n");
}

// ps or mount that hangs was waited for without limit; now it is ended at
// the named deadline and its cut-short output is no answer.
TEST(SafeRunChildren, CaptureOutputEndsAHangingProgramAtItsDeadline) {
  halyard_test::TempDir dir;
  const std::string pid_file = dir / "helper.pid";
  const std::string program = dir / "helper";
  halyard_test::spew(program, "#!/bin/sh\necho partial\necho $$ >" + pid_file + "\nexec sleep 5\n");
  ::chmod(program.c_str(), 0755);
  namespace Fallback = Halyard::PsParser::Fallback;
  const double saved = Fallback::CAPTURE_TIMEOUT;
  Fallback::CAPTURE_TIMEOUT = 0.3;
  pid_t child = 0;
  const auto out = Fallback::capture_output({program}, &child);
  Fallback::CAPTURE_TIMEOUT = saved;
  EXPECT_EQ(out, std::nullopt);
  const pid_t helper = pid_from(pid_file);
  EXPECT_EQ(helper, child);
  EXPECT_NE(::kill(helper, 0), 0) << "the timed-out program still runs";
}
