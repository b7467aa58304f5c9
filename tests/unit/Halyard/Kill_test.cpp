// Termination against real children that the tests start under unique
// program names; fixture tables only list PIDs of the test's own processes.

#include "Halyard/Kill.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>

#include "FakeProc.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Output/Formatted/Plain.hpp"
#include "Halyard/Signal/Numbers.hpp"
#include "Halyard/Term/PendingLine.hpp"
#include "ProcTestUtil.hpp"

using namespace Halyard;
using halyard_test::Children;
using halyard_test::TempDir;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Adds a fixture entry that names a real PID of ours as running `prog`.
void fake_entry(halyard_test::FakeProc& proc, pid_t pid, const std::string& prog) {
  proc.add({.pid = pid, .cmdline = prog + std::string(1, '\0') + "30" + std::string(1, '\0'), .exe = prog});
}

}  // namespace

TEST(Safekill, ChildThatExitsOnTermEndsTheWaitAtOnce) {
  TempDir dir;
  Children kids;
  std::string prog = halyard_test::unique_sleep(dir);
  pid_t child = kids.add(halyard_test::spawn({prog, "30"}));
  ASSERT_TRUE(halyard_test::wait_for_cmdline(child, prog + " 30"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Kill::safekill(base(prog), false));  // default 15 s wait
  EXPECT_LT(seconds_since(start), 2.0);           // ended in the first short rounds
  EXPECT_TRUE(halyard_test::child_ended(child));  // and was reaped
  EXPECT_FALSE(Kill::safekill(base(prog), false));  // nothing left to match
}

TEST(Safekill, ChildIgnoringTermGetsKillAfterTheWait) {
  TempDir dir;
  Children kids;
  std::string prog = halyard_test::unique_sleep(dir);
  // The ignored disposition survives exec, so the program itself ignores TERM.
  pid_t child = kids.add(halyard_test::spawn({"/bin/sh", "-c", "trap '' TERM; exec \"$0\" 30", prog}));
  ASSERT_TRUE(halyard_test::wait_for_cmdline(child, prog + " 30"));
  halyard_test::CaptureFd out(1);
  auto start = std::chrono::steady_clock::now();
  bool ok = Kill::safekill(base(prog), true, 0.2);
  double took = seconds_since(start);
  std::string said = out.finish();
  EXPECT_TRUE(ok);
  EXPECT_GE(took, 0.2);
  EXPECT_LT(took, 3.0);
  EXPECT_TRUE(halyard_test::child_ended(child));
  EXPECT_NE(said.find("SIGKILL"), std::string::npos) << said;
  EXPECT_NE(said.find("done"), std::string::npos) << said;
}

TEST(Safekill, NeverSignalsCallerOrImmune) {
  TempDir dir;
  Children kids;
  std::string prog = halyard_test::unique_sleep(dir);
  pid_t immune = kids.add(halyard_test::spawn({prog, "30"}));
  pid_t target = kids.add(halyard_test::spawn({prog, "30"}));
  ASSERT_TRUE(halyard_test::wait_for_cmdline(immune, prog + " 30"));
  ASSERT_TRUE(halyard_test::wait_for_cmdline(target, prog + " 30"));
  halyard_test::FakeProc proc;  // the caller appears to run the same program
  fake_entry(proc, ::getpid(), prog);
  fake_entry(proc, immune, prog);
  fake_entry(proc, target, prog);

  EXPECT_TRUE(Kill::safekill(base(prog), false, 1, {immune}));
  EXPECT_TRUE(halyard_test::child_ended(target));
  EXPECT_FALSE(halyard_test::child_ended(immune));
  // The reaped PID may be reused by anyone now: out of the table at once.
  std::filesystem::remove_all(proc.dir() / std::to_string(target));
  // Only immune processes match: nothing to do.
  halyard_test::CaptureFd out(1);
  EXPECT_FALSE(Kill::safekill(base(prog), true, 1, {immune}));
  EXPECT_NE(out.finish().find("No process matches"), std::string::npos);
  EXPECT_FALSE(halyard_test::child_ended(immune));
}

// Regression: with doomed-process rules between start attempts, "No process
// matches demo-nothing." was glued onto the open "Starting demo..." line,
// and that line stayed registered as open, so the next log echo ended it
// again with an empty line.
TEST(Safekill, ProgressTextEndsAnOpenLineFirst) {
  halyard_test::CaptureFd out(1);
  {
    Output::Formatted::Plain output({.filehandle = 1});
    output.out("Starting demo…", nullptr, Output::PARTIAL_MESSAGE);
    EXPECT_FALSE(Kill::safekill("halyard-test-no-such-program", true, 1));
    EXPECT_FALSE(Term::PendingLine::pending());
    output.out("…", nullptr, Output::PARTIAL_MESSAGE);
    output.out("failed");
  }
  EXPECT_EQ(out.finish(), "Starting demo…\nNo process matches halyard-test-no-such-program.\n…failed\n");
}

// The caller's parent (here a process of the test) is never signalled, even
// when it matches and nobody listed it as immune.
TEST(Safekill, NeverSignalsTheCallersLineage) {
  TempDir dir;
  std::string prog = halyard_test::unique_sleep(dir);
  halyard_test::FakeProc proc;
  pid_t parent = ::fork();
  if (parent == 0) {
    pid_t caller = ::fork();
    if (caller == 0) {
      fake_entry(proc, ::getppid(), prog);
      fake_entry(proc, ::getpid(), prog);
      bool killed = Kill::safekill(base(prog), false, 0.1);
      ::_exit(killed ? 1 : 0);
    }
    int st = 0;
    ::waitpid(caller, &st, 0);
    ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 2);
  }
  int status = 0;
  ::waitpid(parent, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "the parent was signalled: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Killall, SignalsEveryMatchAndSummarises) {
  TempDir dir;
  Children kids;
  std::string prog = halyard_test::unique_sleep(dir);
  pid_t a = kids.add(halyard_test::spawn({prog, "30"}));
  pid_t b = kids.add(halyard_test::spawn({prog, "30"}));
  pid_t spared = kids.add(halyard_test::spawn({prog, "30"}));
  for (pid_t p : {a, b, spared}) ASSERT_TRUE(halyard_test::wait_for_cmdline(p, prog + " 30"));

  auto r = Kill::killall("-SIGusr1", base(prog), false, {spared});
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.count, 2);
  EXPECT_NE(r.summary.find("2 processes ("), std::string::npos) << r.summary;
  EXPECT_NE(r.summary.find(std::to_string(a)), std::string::npos) << r.summary;
  EXPECT_NE(r.summary.find("SIGUSR1"), std::string::npos) << r.summary;
  for (pid_t p : {a, b}) {
    int st = 0;
    ASSERT_EQ(::waitpid(p, &st, 0), p);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGUSR1);
  }
  EXPECT_FALSE(halyard_test::child_ended(spared));

  r = Kill::killall("15", base(prog), false);
  EXPECT_EQ(r.count, 1);
  EXPECT_NE(r.summary.find("1 process ("), std::string::npos) << r.summary;
  int st = 0;
  ASSERT_EQ(::waitpid(spared, &st, 0), spared);
  r = Kill::killall("TERM", base(prog), false);
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.summary.find('('), std::string::npos) << r.summary;
}

TEST(Killall, RefusesInvalidArgumentsAndTheProtectedProgram) {
  halyard_test::FakeProc proc;  // an empty table: nothing could be signalled by mistake
  struct Case {
    const char* signal;
    PsParser::NameOrPattern target;
  } invalid[] = {{"", "x"}, {"NOSUCH", "x"}, {"- -", "x"}, {"999", "x"}, {"TERM", ""}, {"TERM", {}}};
  for (const auto& c : invalid) {
    auto r = Kill::killall(c.signal, c.target, false);
    EXPECT_FALSE(r.status) << c.signal;
    EXPECT_EQ(r.count, 0);
  }
  EXPECT_THROW(Kill::killall("TERM", "sshd", false), Exception);
  EXPECT_THROW(Kill::killall("HUP", std::vector<std::string>{"exim", "SSHD"}, false), Exception);
}

TEST(KillGroup, CountsSendsAndNeverTargetsGroups) {
  TempDir dir;
  Children kids;
  pid_t child = kids.add(halyard_test::spawn({halyard_test::unique_sleep(dir), "30"}));
  // Signal 0 only probes: a wrong send to 0 or -1 would still harm nothing.
  EXPECT_EQ(Kill::_kill_group(0, {0, -1, child}), 1);
  halyard_test::kill_and_reap(child);
  EXPECT_EQ(Kill::_kill_group(0, {child}), 0);  // gone: ESRCH, silently
}

TEST(VerifyProcMounted, MountsWhenTheProbeIsMissing) {
  halyard_test::FakeProc proc;
  EXPECT_TRUE(Kill::_verify_proc_mounted().first);
  proc.remove_probe();
  if (::geteuid() != 0) {
    auto r = Kill::_verify_proc_mounted();
    EXPECT_FALSE(r.first);
    EXPECT_NE(r.second.find("root"), std::string::npos);
    return;
  }
  std::string saved = Kill::MOUNT_PROGRAM;
  std::string fake = proc.dir() / "mount";
  halyard_test::spew(fake, "#!/bin/sh\n[ \"$1 $2 $3\" = \"-t proc proc\" ] && echo 0 > \"$4/uptime\"\n");
  ::chmod(fake.c_str(), 0755);
  Kill::MOUNT_PROGRAM = fake;
  halyard_test::CaptureFd out(1);
  auto mounted = Kill::_verify_proc_mounted();
  out.finish();
  EXPECT_TRUE(mounted.first) << mounted.second;
  proc.remove_probe();
  Kill::MOUNT_PROGRAM = "/bin/false";
  halyard_test::CaptureFd out2(1);
  EXPECT_FALSE(Kill::_verify_proc_mounted().first);
  out2.finish();
  Kill::MOUNT_PROGRAM = saved;
}

TEST(SignalNumbers, NamesAndNumbers) {
  using namespace Signal::Numbers;
  EXPECT_EQ(number_of("TERM"), SIGTERM);
  EXPECT_EQ(number_of("sigkill"), SIGKILL);
  EXPECT_EQ(number_of("SIGHUP"), SIGHUP);
  EXPECT_FALSE(number_of("NOPE"));
  EXPECT_EQ(name_of(SIGUSR2), "USR2");
  EXPECT_EQ(name_of(77), "77");
}

// A target whose PID now shows another start time was replaced by another
// process while we waited: it must not get the KILL meant for the first.
TEST(Safekill, ReusedPidGetsNoKill) {
  TempDir dir;
  Children kids;
  std::string prog = halyard_test::unique_sleep(dir);
  pid_t child = kids.add(halyard_test::spawn({"/bin/sh", "-c", "trap '' TERM; exec \"$0\" 30", prog}));
  ASSERT_TRUE(halyard_test::wait_for_cmdline(child, prog + " 30"));
  halyard_test::FakeProc proc;
  proc.add({.pid = child, .cmdline = prog + std::string(1, '\0'), .starttime = 100, .exe = prog});
  std::string stat = proc.dir() / (std::to_string(child) + "/stat");
  std::string reused = dir / "reused-stat";
  halyard_test::spew(reused, std::to_string(child) + " (other) S 1 1 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 999 0 0 0\n");
  pid_t swapper = kids.add(halyard_test::spawn({"/bin/sh", "-c", "sleep 0.1; cp \"$0\" \"$1\"", reused, stat}));

  EXPECT_TRUE(Kill::safekill(base(prog), false, 2));
  int st = 0;
  ::waitpid(swapper, &st, 0);
  EXPECT_FALSE(halyard_test::child_ended(child));  // ignored TERM, and no KILL came
}
