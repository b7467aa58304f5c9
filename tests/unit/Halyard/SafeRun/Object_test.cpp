/*
 * Exercises SafeRun::Object, which takes Options and in its constructor starts the program and
 * feeds its stdin. It captures stdout and stderr or sends them to descriptors or callbacks,
 * enforces an overall limit and a per-read limit, and reaps the child. Results are then read
 * through stdout(), stderr(), CHILD_ERROR(), error_code(), timed_out(), autopsy() and
 * to_exception(). A no-op before_exec selects the fork start path, and without it the spawn path
 * is used, so many tests run both. The fixture sends the logger's files into a temporary
 * directory, and after each test it checks that no child process of any kind remains.
 */
#include "Halyard/SafeRun/Object.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <sstream>
#include <thread>

#include "Halyard/AccessIds/ReducedPrivs.hpp"
#include "Halyard/IOCallbackWriteLine.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/SafeRun/Simple.hpp"
#include "Halyard/Sys/Signals.hpp"
#include "ProcTestUtil.hpp"
#include "TestUtil.hpp"

using Halyard::Exception;
using Halyard::SafeRun::Fd;
using Halyard::SafeRun::Object;
using Halyard::SafeRun::Options;

namespace {

// Builds Options that run the script through /bin/sh -c, with the whole script as a single
// argument.
Options sh(const std::string& script) {
  Options o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

// Elapsed seconds since t0 on the steady clock, used for the timing bounds below.
double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class SafeRunObject : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp points both of the Logger's files into the per-test temporary directory.
    Halyard::Logger::STD_LOG_FILE = tmp / "error_log";
    Halyard::Logger::PANIC_LOG_FILE = tmp / "panic.log";
  }
  // Every test must leave no child behind, reaped or not.
  void TearDown() override {
    // errno is reset so that the ECHILD check reflects this waitpid alone.
    errno = 0;
    // -1 with ECHILD means there are no children at all. A running child would make WNOHANG return
    // 0, and an unreaped zombie would return its pid.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  halyard_test::TempDir tmp;
};

}  // namespace

TEST_F(SafeRunObject, CapturesBothStreamsAndTheStatus) {
  Object r(sh("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(r.stdout(), "out\n");
  EXPECT_EQ(r.stderr(), "err\n");
  // CHILD_ERROR is a wait-style status with the exit code in the high byte: 3 << 8 = 768.
  // error_code() gives the plain 3.
  EXPECT_EQ(r.CHILD_ERROR(), 3 << 8);
  EXPECT_EQ(r.error_code(), 3);
  ASSERT_TRUE(r.child_pid());
  // The autopsy quotes the program and its arguments joined by spaces, then gives the pid and the
  // exit code.
  EXPECT_EQ(*r.autopsy(), "\"/bin/sh -c echo out; echo err >&2; exit 3\" (process " + std::to_string(*r.child_pid()) +
                              ") exited with code 3.");
  auto e = r.to_exception();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->isa("ProcessFailed::Error"));
  EXPECT_EQ(e->get_text("stdout"), "out\n");
  EXPECT_EQ(e->get_text("stderr"), "err\n");
  // new_or_die throws when the child exits non-zero and otherwise yields a usable Object.
  EXPECT_THROW(Object::new_or_die(sh("exit 1")), Exception);
  EXPECT_EQ(Object::new_or_die(sh("echo fine")).stdout(), "fine\n");
}

TEST_F(SafeRunObject, OverallTimeoutKillsAndReapsTheChild) {
  Options o;
  o.program = "sleep";
  o.args = {"10"};
  o.timeout = 2;
  auto t0 = std::chrono::steady_clock::now();
  Object r(std::move(o));
  double took = seconds(t0);
  EXPECT_GE(took, 1.9);
  // The 2 s limit plus SAFEKILL_TIMEOUT plus 0.5 s of slack bounds how long the TERM path may
  // take.
  EXPECT_LT(took, 2.0 + Object::SAFEKILL_TIMEOUT + 0.5);
  // timed_out() returns the limit that expired, here 2, and signal_code() shows the child ended by
  // TERM.
  EXPECT_EQ(r.timed_out(), 2);
  EXPECT_EQ(r.signal_code(), SIGTERM);
  errno = 0;
  // The child is already reaped when the constructor returns, so waitpid on its pid reports
  // ECHILD.
  EXPECT_EQ(::waitpid(*r.child_pid(), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  auto e = r.to_exception();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->isa("ProcessFailed::Timeout"));
  // The Timeout exception carries the expired limit as its timeout field.
  EXPECT_EQ(e->get("timeout")->get<double>(), 2);
  EXPECT_NE(r.autopsy()->find("timed out after 2 seconds"), std::string::npos);
}

TEST_F(SafeRunObject, ReadTimeoutCountsPerWaitNotOverall) {
  // A line every 0.5 s with a 1 s read limit: each wait for output is timed on its own. The run
  // takes about 2 s in all and still passes.
  Options steady = sh("for i in 1 2 3 4; do echo tick; sleep 0.5; done");
  steady.read_timeout = 1;
  steady.timeout = 10;
  Object ok(std::move(steady));
  EXPECT_FALSE(ok.timed_out());
  EXPECT_EQ(ok.CHILD_ERROR(), 0);
  EXPECT_EQ(ok.stdout(), "tick\ntick\ntick\ntick\n");

  // After its first line the child is silent, so the 0.5 s read limit expires. The output gathered
  // before that is kept.
  Options silent = sh("echo first; exec sleep 10");
  silent.read_timeout = 0.5;
  Object stuck(std::move(silent));
  EXPECT_EQ(stuck.timed_out(), 0.5);
  EXPECT_EQ(stuck.stdout(), "first\n");
}

TEST_F(SafeRunObject, HundredMegabytesOnBothStreamsAtOnce) {
  // Each stream carries 104857600 bytes (100 MiB) at the same time. Unless both pipes are drained
  // together, one fills and the child blocks on it.
  Object r(sh("head -c 104857600 /dev/zero & head -c 104857600 /dev/zero >&2; wait"));
  EXPECT_EQ(r.CHILD_ERROR(), 0);
  EXPECT_EQ(r.stdout_r().size(), 104857600u);
  EXPECT_EQ(r.stderr_r().size(), 104857600u);
  // /dev/zero yields only NUL bytes, so any other byte means the capture was corrupted.
  EXPECT_EQ(r.stdout_r().find_first_not_of('\0'), std::string_view::npos);
}

TEST_F(SafeRunObject, OneHandleForBothStreamsMergesInArrivalOrder) {
  std::vector<std::string> lines;
  Halyard::IOCallbackWriteLine handle([&](const std::string& l) { lines.push_back(l); });
  Options o = sh("echo 1; echo 2 >&2; echo 3; echo 4 >&2");
  // Handing the same handle to both streams merges them. The shell writes 1 to 4 one after
  // another, so the arrival order is fixed.
  o.stdout_ = &handle;
  o.stderr_ = &handle;
  Object r(std::move(o));
  EXPECT_EQ(lines, (std::vector<std::string>{"1\n", "2\n", "3\n", "4\n"}));
  try {
    (void)r.stdout();
    FAIL() << "stdout was not captured";
  } catch (const Exception& e) {
    // A stream that went to a handle was not captured, and asking for it is a ProgrammingError.
    EXPECT_TRUE(e.isa("ProgrammingError"));
  }
}

TEST_F(SafeRunObject, CallbackHandleReceivesOutputWhileTheChildRuns) {
  std::vector<double> arrivals;
  auto t0 = std::chrono::steady_clock::now();
  // Each line's arrival time is recorded. The first arriving before 0.4 s, while the child still
  // sleeps 0.5 s, shows that output is delivered as it comes.
  Halyard::IOCallbackWriteLine handle([&](const std::string&) { arrivals.push_back(seconds(t0)); });
  Options o = sh("echo a; sleep 0.5; echo b");
  o.stdout_ = &handle;
  Object r(std::move(o));
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_LT(arrivals[0], 0.4);  // before the child had finished
  // Only stdout was redirected, so stderr is still captured and is empty here.
  EXPECT_EQ(r.stderr(), "");
}

TEST_F(SafeRunObject, DescriptorsAreHandedToTheChild) {
  std::string path = tmp / "out";
  // The descriptor is close-on-exec, so it reaches the child only if the runner puts it in place
  // as descriptor 1 itself.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Options o = sh("echo to-file; echo to-err >&2");
  o.stdout_ = Fd{fd};
  Object r(std::move(o));
  ::close(fd);
  EXPECT_EQ(halyard_test::slurp(path), "to-file\n");
  EXPECT_EQ(r.stderr(), "to-err\n");
  // stdout went to the file, so it has no capture to return.
  EXPECT_THROW((void)r.stdout(), Exception);

  Options bad = sh("true");
  // Descriptor -1 is refused when the Object is constructed.
  bad.stderr_ = Fd{-1};
  EXPECT_THROW(Object{std::move(bad)}, Exception);
}

TEST_F(SafeRunObject, ChildSeesOnlyStandardDescriptors) {
  // A descriptor this process leaked without close-on-exec must not reach
  // the program either.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  for (bool fork_path : {false, true}) {
    Options o;
    o.program = "/bin/ls";
    o.args = {"/proc/self/fd"};
    // An empty before_exec switches the run onto the fork path, so both start paths are checked.
    if (fork_path) o.before_exec = [] {};
    Object r(std::move(o));
    // ls's own directory handle is the only extra entry.
    std::istringstream in(r.stdout());
    std::vector<std::string> fds;
    for (std::string l; std::getline(in, l);) fds.push_back(l);
    // Descriptors 0, 1 and 2 plus ls's own handle on /proc/self/fd make 4 entries. The leaked
    // descriptor would make a fifth.
    ASSERT_EQ(fds.size(), 4u) << r.stdout() << (fork_path ? " (fork path)" : " (spawn path)");
    EXPECT_EQ(fds[0], "0");
    EXPECT_EQ(fds[1], "1");
    EXPECT_EQ(fds[2], "2");
  }
  ::close(leaked);
}

// One run of cat per input form. The echoed output must equal the expected text, and an absent or
// empty input gives empty output.
TEST_F(SafeRunObject, StandardInputForms) {
  std::string ref = "from a reference\n";
  std::istringstream stream("from a stream\n");
  int chunks = 0;
  std::string file = tmp / "in";
  halyard_test::spew(file, "from a descriptor\n");
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct Case {
    const char* name;
    Halyard::SafeRun::Input input;
    std::string expected;
  } cases[] = {
      {"absent", {}, ""},
      {"empty text", std::string(), ""},
      {"text", std::string("some text\n"), "some text\n"},
      {"reference", &ref, "from a reference\n"},
      {"stream", static_cast<std::istream*>(&stream), "from a stream\n"},
      {"descriptor", Fd{fd}, "from a descriptor\n"},
      {"callback", Halyard::SafeRun::InputCallback([&]() -> std::optional<std::string> {
         // Called repeatedly: chunks is tested before it is incremented, so the calls return
         // chunk1, chunk2, chunk3, and the fourth returns nullopt, which ends the input.
         if (chunks++ < 3) return "chunk" + std::to_string(chunks) + "\n";
         return std::nullopt;
       }),
       "chunk1\nchunk2\nchunk3\n"},
  };
  for (auto& c : cases) {
    Options o;
    o.program = "cat";
    o.stdin_ = c.input;
    // The limit turns a child waiting forever for end of input into a timeout instead of a hung
    // test.
    o.timeout = 10;
    Object r(std::move(o));
    EXPECT_EQ(r.stdout(), c.expected) << c.name;
    EXPECT_EQ(r.CHILD_ERROR(), 0) << c.name;
  }
  ::close(fd);
}

TEST_F(SafeRunObject, LargeInputToAChildThatWritesAsItReadsDoesNotDeadlock) {
  // cat writes while it reads: with the input fed before the output is read,
  // both pipes would fill and neither side could go on.
  std::string input(8 << 20, 'i');
  Options o;
  o.program = "cat";
  o.stdin_ = input;
  o.timeout = 20;
  Object r(std::move(o));
  EXPECT_FALSE(r.timed_out());
  EXPECT_EQ(r.stdout_r(), input);
}

TEST_F(SafeRunObject, ChildClosingItsInputEarlyDoesNotKillTheTool) {
  // In the first case the child closes its stdin, and in the second head stops after 5 bytes.
  // Writing the rest of the 4 MiB to a pipe with no reader raises SIGPIPE, which by default ends
  // the writer, so this test surviving with status 0 shows the runner copes.
  for (const char* script : {"exec 0<&-; sleep 0.1; echo done", "head -c 5"}) {
    Options o = sh(script);
    o.stdin_ = std::string(4 << 20, 'x');
    Object r(std::move(o));
    EXPECT_EQ(r.CHILD_ERROR(), 0) << script;
  }
}

TEST_F(SafeRunObject, ProgramsThatCannotStart) {
  // A script with a valid header but mode 0644, which exec refuses with EACCES.
  std::string plain = tmp / "not-executable";
  halyard_test::spew(plain, "#!/bin/sh\necho hi\n");
  ::chmod(plain.c_str(), 0644);

  Options spawn_path;
  spawn_path.program = plain;
  Object direct(std::move(spawn_path));
  // A failed start reports its errno through error_code() and explains itself on the captured
  // stderr, with nothing on stdout.
  EXPECT_EQ(direct.error_code(), EACCES);
  EXPECT_EQ(direct.stdout(), "");
  EXPECT_NE(direct.stderr().find("could not start \"" + plain + "\": Permission denied"), std::string::npos)
      << direct.stderr();

  Options fork_path;
  fork_path.program = plain;
  fork_path.before_exec = [] {};
  Object forked(std::move(fork_path));
  EXPECT_EQ(forked.error_code(), EACCES);
  EXPECT_NE(forked.stderr().find("Permission denied"), std::string::npos) << forked.stderr();

  Options unknown;
  unknown.program = "no-such-program-halyard";
  // A name not found anywhere on PATH gives ENOENT.
  EXPECT_EQ(Object(std::move(unknown)).error_code(), ENOENT);
}

// Every spawn failure used to become exit code 2: the reason was lost.
TEST_F(SafeRunObject, SpawnFailureKeepsItsErrorNumber) {
  std::string no_format = tmp / "no-format";
  // An executable file whose content is neither a script header nor a binary format, so exec fails
  // with ENOEXEC.
  halyard_test::spew(no_format, "\x01\x02 not a program\n");
  ::chmod(no_format.c_str(), 0755);
  std::string plain = tmp / "not-executable";
  halyard_test::spew(plain, "#!/bin/sh\necho hi\n");
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::string program;
    int err;
  } cases[] = {{no_format, ENOEXEC}, {plain, EACCES}, {"no-such-program-halyard", ENOENT}};
  for (const auto& c : cases) {
    Options o;
    o.program = c.program;
    Object r(std::move(o));
    // The errno lands in CHILD_ERROR like an exit code (err << 8). child_pid() is empty because no
    // process ever ran.
    EXPECT_EQ(r.CHILD_ERROR(), c.err << 8) << c.program;
    EXPECT_FALSE(r.child_pid()) << c.program;
    EXPECT_NE(r.stderr().find(Halyard::errno_text(c.err)), std::string::npos) << c.program << ": " << r.stderr();
  }

  // The remaining check needs root to start a program as another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child that may not make processes";
  // The lambda's return value becomes halyard_test::exit_code_without_processes's exit code.
  // Starting /bin/true as nobody is expected to fail with EAGAIN, which must appear both in
  // CHILD_ERROR and in stderr.
  const int code = halyard_test::exit_code_without_processes([] {
    Options o;
    o.program = "/bin/true";
    o.user = "nobody";
    o.homedir = "/";
    Object r(std::move(o));
    const bool kept =
        r.CHILD_ERROR() == EAGAIN << 8 && r.stderr().find(Halyard::errno_text(EAGAIN)) != std::string::npos;
    return kept ? 0 : 1;
  });
  EXPECT_EQ(code, 0) << "EAGAIN of a failed spawn was not kept";
}

// The overall limit used to count only the time spent in poll(): a child
// flooding its output ran far past it, and its capture grew without bound.
TEST_F(SafeRunObject, FloodingChildEndsAtTheOverallDeadlineWithBoundedCapture) {
  const size_t saved = Object::CAPTURE_LIMIT;
  // Lowered to 1 << 20 = 1048576 bytes so that the flood reaches the limit at once, and restored
  // before the checks.
  Object::CAPTURE_LIMIT = 1 << 20;
  Options o;
  o.program = "yes";
  o.args = {"flood"};
  o.timeout = 1;
  auto t0 = std::chrono::steady_clock::now();
  Object r(std::move(o));
  const double took = seconds(t0);
  Object::CAPTURE_LIMIT = saved;
  // A 1 s limit, the TERM grace and 2 s of slack: the flood must not keep the run going past this.
  EXPECT_LT(took, 1 + Object::SAFEKILL_TIMEOUT + 2) << "the 1 s limit did not hold against a flood";
  EXPECT_EQ(r.timed_out(), 1);
  EXPECT_EQ(r.signal_code(), SIGTERM);
  // The capture stops at the limit without being emptied, output_dropped() is set, and the autopsy
  // says that output was discarded.
  EXPECT_LE(r.stdout_r().size(), size_t{1} << 20);
  EXPECT_GT(r.stdout_r().size(), 0u);
  EXPECT_TRUE(r.output_dropped());
  EXPECT_NE(r.autopsy()->find("was discarded"), std::string::npos) << *r.autopsy();
}

// The tool's own systemctl calls collect output through a callback sink:
// `yes` through one gathered 167 MiB in 3 s. A callback gets no more per
// stream than a capture keeps, and the run says that some was dropped.
TEST_F(SafeRunObject, CallbackSinkIsBoundedLikeACapture) {
  const size_t saved = Object::CAPTURE_LIMIT;
  // Same 1 MiB limit as above, saved and restored around the cases.
  Object::CAPTURE_LIMIT = 1 << 20;
  struct Case {
    const char* script;
    double timeout;
    bool times_out;
  } cases[] = {
      {"exec yes flood", 1, true},
      {"head -c 3000000 /dev/zero", 30, false},
  };
  // yes floods until the 1 s limit, while head writes 3000000 bytes and exits in time. Both exceed
  // 1048576, so each case must drop output, and only the first may time out.
  for (const auto& c : cases) {
    std::string sink;
    // One handle gathers both streams. Only stdout is written, so the sink must end at exactly the
    // 1 MiB per-stream limit.
    Halyard::IO::Callback::Write handle([&](std::string_view d) { sink.append(d); });
    Options o = sh(c.script);
    o.stdout_ = Halyard::SafeRun::Stream(&handle);
    o.stderr_ = Halyard::SafeRun::Stream(&handle);
    o.timeout = c.timeout;
    Object r(std::move(o));
    EXPECT_EQ(sink.size(), size_t{1} << 20) << c.script;
    EXPECT_TRUE(r.output_dropped()) << c.script;
    EXPECT_EQ(r.timed_out().has_value(), c.times_out) << c.script;
    if (c.times_out) {
      EXPECT_NE(r.autopsy().value_or("").find("was discarded"), std::string::npos) << c.script;
    }
  }
  Object::CAPTURE_LIMIT = saved;
}

// A child that closed its output but kept running was waited for without
// any limit.
TEST_F(SafeRunObject, ChildThatClosesItsOutputAndStaysIsEndedAtTheDeadline) {
  // Both output pipes close at once but the child keeps sleeping. End of output alone must not end
  // the wait, and the overall deadline still has to send TERM.
  Options o = sh("echo bye; exec >&- 2>&-; exec sleep 30");
  o.timeout = 1;
  auto t0 = std::chrono::steady_clock::now();
  Object r(std::move(o));
  const double took = seconds(t0);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 1 + Object::SAFEKILL_TIMEOUT + 2);
  EXPECT_EQ(r.stdout(), "bye\n");
  EXPECT_EQ(r.timed_out(), 1);
  EXPECT_EQ(r.signal_code(), SIGTERM);
  errno = 0;
  EXPECT_EQ(::waitpid(*r.child_pid(), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // Within the limit, the child's end is simply waited for.
  Options quick = sh("exec >&- 2>&-; sleep 0.2; exit 5");
  // Here the child also closes its output but exits 5 well within the limit, and that status is
  // what the run reports.
  quick.timeout = 10;
  Object fine(std::move(quick));
  EXPECT_FALSE(fine.timed_out());
  EXPECT_EQ(fine.error_code(), 5);
}

// Huge limits overflowed the clock's 64-bit count when turned into a
// deadline (undefined behaviour that happened to wrap): they mean "no limit
// worth speaking of", for reading and for the final wait alike. A limit that
// is not a number is refused.
TEST_F(SafeRunObject, HugeTimeoutsAreClampedNotOverflowed) {
  // Limits of 1e9 s and more, up to infinity, must behave as no limit at all. Each child exits 3
  // on its own.
  for (double limit : {1e9, 1e12, 1e300, std::numeric_limits<double>::infinity()}) {
    // The first script ends while its output is open, and the second ends after closing it,
    // covering both the reading phase and the final wait.
    for (const char* script : {"echo out; exit 3", "exec >&- 2>&-; sleep 0.1; exit 3"}) {
      Options o = sh(script);
      o.timeout = limit;
      o.read_timeout = limit;
      Object r(std::move(o));
      EXPECT_FALSE(r.timed_out()) << limit << ": " << script;
      EXPECT_EQ(r.error_code(), 3) << limit << ": " << script;
    }
  }
  // A pointer to member lets one loop try NaN in timeout and in read_timeout, and both must be
  // refused.
  for (auto field : {&Options::timeout, &Options::read_timeout}) {
    Options o = sh("exit 0");
    o.*field = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(Object(std::move(o)), Exception);
  }
}

namespace {
// Whether the process `pid` running `name` ends within `seconds` (a zombie
// shows an empty command line). One still running is KILLed by the caller's
// scope: the name is unique to the test.
bool ends_within(pid_t pid, const std::string& name, double seconds) {
  // Polls every 10 ms. The process counts as ended once its command line no longer holds the name,
  // which covers both a zombie and a process that is gone.
  for (double waited = 0; waited < seconds; waited += 0.01) {
    if (halyard_test::cmdline_of(pid).find(name) == std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
}  // namespace

// A test run as a script (a control script running the daemon's own check
// in a child) left that child running at the limit, and a passing one whose
// background child kept the output open was waited for until the limit and
// taken for a failure. With own_group the run is the child's: its exit is
// the result, and its whole group, a TERM-ignoring grandchild included,
// ends with it.
TEST_F(SafeRunObject, OwnGroupEndsWithTheChildAndItsExitIsTheResult) {
  // A sleep under a name unique to this test, so the grandchild can be found by its command line.
  const std::string sleeper = halyard_test::unique_sleep(tmp, "grandchild");
  const std::string pid_file = tmp / "grandchild.pid";
  // A grandchild that ignores TERM and holds the output open; the script
  // goes on once it runs.
  const std::string grandchild = "sh -c 'trap \"\" TERM; echo $$ >" + pid_file + "; exec " + sleeper +
                                 " 30' & while [ ! -s " + pid_file + " ]; do sleep 0.01; done; ";
  // timed_out holds the expected limit or nullopt. An exit_code of -1 skips the status check, and
  // said is the expected stdout.
  struct Case {
    const char* name;
    std::string script;
    double timeout;
    std::optional<double> timed_out;
    int exit_code;
    const char* said;
  } cases[] = {
      {"hangs past the limit", grandchild + "echo testing; wait", 0.5, 0.5, -1, "testing\n"},
      {"passes at once", grandchild + "echo config ok; exit 0", 20, std::nullopt, 0, "config ok\n"},
      {"fails at once", grandchild + "echo bad line 3; exit 3", 20, std::nullopt, 3, "bad line 3\n"},
  };
  const double saved = Object::AFTER_EXIT_GRACE;
  // Shortened to 0.3 s for these cases and restored after the loop.
  Object::AFTER_EXIT_GRACE = 0.3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(pid_file.c_str());
    Options o = sh(c.script);
    o.timeout = c.timeout;
    o.own_group = true;
    const auto t0 = std::chrono::steady_clock::now();
    Object r(std::move(o));
    const double took = seconds(t0);
    const std::string text = halyard_test::slurp(pid_file);
    // An empty pid file gives 0, which the next assertion rejects.
    const pid_t left = text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    ASSERT_GT(left, 1);
    const bool ended = ends_within(left, sleeper, 2);
    // A grandchild that survives is KILLed so that the failure leaves no process behind.
    if (!ended) ::kill(left, SIGKILL);
    EXPECT_TRUE(ended) << "the TERM-ignoring grandchild outlived the run";
    // Waiting until the grandchild, which holds the output open, ends would exceed this bound.
    EXPECT_LT(took, 2 * Object::SAFEKILL_TIMEOUT + 2) << "waited for the grandchild's output";
    EXPECT_EQ(r.timed_out(), c.timed_out);
    // The timed-out case ends by signal, so it has no exit code to compare.
    if (c.exit_code >= 0) {
      EXPECT_EQ(r.CHILD_ERROR(), c.exit_code << 8);
    }
    EXPECT_EQ(r.stdout(), c.said);
  }
  Object::AFTER_EXIT_GRACE = saved;
}

TEST_F(SafeRunObject, AChildThatReallyExits127KeepsItsStatus) {
  // 127 is also what a shell returns for a command it cannot find. Here the program starts and
  // exits 127 itself, and the status must come through as is, with nothing added to stderr.
  Object r(sh("exit 127"));
  EXPECT_EQ(r.CHILD_ERROR(), 127 << 8);
  EXPECT_EQ(r.stderr(), "");
}

TEST_F(SafeRunObject, BadOptionsRaiseBeforeAnythingStarts) {
  // after_fork sets this flag, so it staying false proves every bad option was refused before any
  // process was made.
  bool started = false;
  auto with_flag = [&](Options o) {
    o.after_fork = [&](pid_t) { started = true; };
    return o;
  };
  struct Case {
    const char* name;
    Options options;
    const char* kind;
  } cases[] = {
      {"empty program", Options{}, "MissingParameter"},
      {"missing path", Options{.program = tmp / "missing"}, "IO::FileNotFound"},
      {"NUL in an argument", Options{.program = "/bin/echo", .args = {std::string("a\0b", 3)}}, "InvalidParameter"},
      {"negative timeout", Options{.program = "/bin/true", .timeout = -1}, "InvalidParameter"},
      {"closed stdin descriptor", Options{.program = "/bin/true", .stdin_ = Fd{999}}, "InvalidParameter"},
  };
  // Each case must throw a Halyard Exception of the listed kind, and kind() is printed when it
  // does not match.
  for (auto& c : cases) {
    try {
      Object r(with_flag(std::move(c.options)));
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const Exception& e) {
      EXPECT_TRUE(e.isa(c.kind)) << c.name << ": " << e.kind();
    }
  }
  EXPECT_FALSE(started);
}

TEST_F(SafeRunObject, ReducedEnvironmentWithHomeUserAndTmp) {
  ::setenv("HALYARD_TEST_SECRET", "leak", 1);
  ::unsetenv("TMP");
  // Without keep_env the child gets a reduced environment: HOME and USER come from the options,
  // TMP and TEMP are under the home, and set_env adds its pairs. The variable set above must not
  // pass.
  for (bool fork_path : {false, true}) {
    Options o;
    o.program = "/usr/bin/env";
    o.user = "someone";
    o.homedir = "/home/someone";
    o.set_env = {{"EXTRA", "1"}};
    if (fork_path) o.before_exec = [] {};
    std::string env = Object(std::move(o)).stdout();
    const char* where = fork_path ? "fork path" : "spawn path";
    EXPECT_EQ(env.find("HALYARD_TEST_SECRET"), std::string::npos) << where;
    EXPECT_NE(env.find("HOME=/home/someone\n"), std::string::npos) << where;
    EXPECT_NE(env.find("USER=someone\n"), std::string::npos) << where;
    // TMP and TEMP are the home directory with /tmp appended: /home/someone becomes
    // /home/someone/tmp.
    EXPECT_NE(env.find("TMP=/home/someone/tmp\n"), std::string::npos) << where;
    EXPECT_NE(env.find("TEMP=/home/someone/tmp\n"), std::string::npos) << where;
    EXPECT_NE(env.find("EXTRA=1\n"), std::string::npos) << where;
  }
  Options keep;
  keep.program = "/usr/bin/env";
  // keep_env passes this process's whole environment, the test variable included.
  keep.keep_env = true;
  EXPECT_NE(Object(std::move(keep)).stdout().find("HALYARD_TEST_SECRET=leak"), std::string::npos);
  ::unsetenv("HALYARD_TEST_SECRET");
}

TEST_F(SafeRunObject, BeforeExecRunsInTheChildAndAfterForkInTheParent) {
  pid_t seen = 0;
  Options o = sh("echo $HALYARD_BEFORE");
  o.keep_env = true;
  // setenv here changes only the child's environment, which the shell then echoes. The parent's
  // environment stays without it, as the getenv check shows.
  o.before_exec = [] { ::setenv("HALYARD_BEFORE", "set-in-child", 1); };
  // after_fork runs in the parent with the child's pid, which must equal child_pid().
  o.after_fork = [&](pid_t pid) { seen = pid; };
  Object r(std::move(o));
  EXPECT_EQ(r.stdout(), "set-in-child\n");
  EXPECT_EQ(seen, *r.child_pid());
  EXPECT_EQ(::getenv("HALYARD_BEFORE"), nullptr);

  Options failing = sh("true");
  // An exception from before_exec fails the start: the errno set before the throw becomes
  // error_code(), and the message goes to stderr.
  failing.before_exec = [] {
    errno = ENOTDIR;
    throw std::runtime_error("preparation failed");
  };
  Object f(std::move(failing));
  EXPECT_EQ(f.error_code(), ENOTDIR);
  EXPECT_NE(f.stderr().find("preparation failed"), std::string::npos);
}

TEST_F(SafeRunObject, ReducedPrivilegesAreMadePermanentInANewSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to reduce privileges";
  std::string out;
  {
    // The effective ids are reduced to 65534 for this scope only. The child must run with real and
    // effective ids both at 65534, in a session it leads, and with USER not root.
    Halyard::AccessIds::ReducedPrivs reduced(65534, 65534);
    ASSERT_TRUE(Halyard::AccessIds::ReducedPrivs::active());
    // The sixth field of /proc/<pid>/stat is the session id, so the shell's pid equals it only
    // when the child leads its own session.
    Object r(sh("echo $(id -ru) $(id -u) $(id -rg) $$ $(cut -d' ' -f6 /proc/$$/stat) $USER"));
    out = r.stdout();
  }
  // Leaving the scope returns this process to effective root.
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_FALSE(Halyard::AccessIds::ReducedPrivs::active());
  unsigned ruid = 0, euid = 0, rgid = 0, pid = 0, sid = 1;
  char user[64] = "";
  ASSERT_EQ(std::sscanf(out.c_str(), "%u %u %u %u %u %63s", &ruid, &euid, &rgid, &pid, &sid, user), 6) << out;
  EXPECT_EQ(ruid, 65534u);
  EXPECT_EQ(euid, 65534u);
  EXPECT_EQ(rgid, 65534u);
  EXPECT_EQ(pid, sid);
  EXPECT_STRNE(user, "root");
}

// The fork path ran programs with execvp, which hands an executable file
// without a valid format ("#!" missing) to /bin/sh and reports success.
TEST_F(SafeRunObject, FileWithoutExecutableFormatIsNeverRunByAShell) {
  // Created only if some shell executed the formatless file.
  const std::string marker = tmp / "ran-by-a-shell";
  const std::string bin = tmp / "bin";
  ::mkdir(bin.c_str(), 0755);
  const std::string script = bin + "/no-format-halyard";
  // A file with no #! line. execvp falls back to running such a file with /bin/sh, so this checks
  // that the runner does not.
  halyard_test::spew(script, "echo ran >" + marker + "\n");
  ::chmod(script.c_str(), 0755);
  const char* old_path = ::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin + ":" + saved).c_str(), 1);
  for (const std::string& program : {script, std::string("no-format-halyard")}) {
    for (bool fork_path : {false, true}) {
      Options o;
      o.program = program;
      o.keep_env = true;  // the PATH above reaches the child
      if (fork_path) o.before_exec = [] {};
      Object r(std::move(o));
      const std::string where = program + (fork_path ? " (fork path)" : " (spawn path)");
      // Both start paths must refuse with Exec format error, and the fork path must also report
      // ENOEXEC through error_code().
      EXPECT_NE(r.CHILD_ERROR(), 0) << where;
      EXPECT_NE(r.stderr().find("Exec format error"), std::string::npos) << where << ": " << r.stderr();
      if (fork_path) {
        EXPECT_EQ(r.error_code(), ENOEXEC) << where;
      }
      EXPECT_FALSE(std::filesystem::exists(marker)) << where << ": a shell ran the file";
      std::filesystem::remove(marker);
    }
  }
  // Programs found on PATH still start on the fork path.
  Options ok;
  // A bare name is still looked up on PATH on the fork path.
  ok.program = "true";
  ok.before_exec = [] {};
  EXPECT_EQ(Object(std::move(ok)).CHILD_ERROR(), 0);
  ::setenv("PATH", saved.c_str(), 1);
}

// A hang-up goes to the caller's whole job: the run notes it and goes on,
// but the `systemctl stop` it waited for died of it. Helpers start with it
// ignored, and a hang-up that comes while one starts still reaches the tool.
TEST_F(SafeRunObject, HelpersStartWithTheCallersHangupIgnored) {
  // A captureless lambda used as a handler can only touch static storage, and sig_atomic_t keeps
  // the update valid inside a handler.
  static volatile sig_atomic_t hangups = 0;
  struct sigaction noting {}, saved {};
  // A lambda with no captures converts to the plain function pointer that sa_handler needs.
  noting.sa_handler = [](int) { hangups = hangups + 1; };
  sigemptyset(&noting.sa_mask);
  ::sigaction(SIGHUP, &noting, &saved);
  hangups = 0;
  const std::vector<std::string> show = {"/bin/grep", "^SigIgn:", "/proc/self/status"};
  auto ignored = [](const std::string& line) -> unsigned long long {
    const auto at = line.find('\t');
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + 1), nullptr, 16);
  };
  // SigIgn is a hex mask with signal n at bit n - 1, so SIGHUP (1) is bit 0, value 1.
  const unsigned long long hup = 1ULL << (SIGHUP - 1);
  Options spawned;
  spawned.program = show[0];
  spawned.args = {show[1], show[2]};
  Options forked = spawned;
  // The forked child hangs up its parent, this test, during the start. The hang-up must still
  // reach the test's handler.
  forked.before_exec = [] { ::kill(::getppid(), SIGHUP); };
  for (auto* o : {&spawned, &forked}) {
    const std::string out = Object(std::move(*o)).stdout();
    // The helper must start with SIGHUP ignored on either path.
    EXPECT_EQ(ignored(out) & hup, hup) << (o == &spawned ? "spawned: " : "forked: ") << out;
  }
  // The simple runner must start its helpers the same way.
  const std::string simple = Halyard::SafeRun::Simple::saferun(show).value_or("");
  EXPECT_EQ(ignored(simple) & hup, hup) << "simple runner: " << simple;
  struct sigaction now {};
  ::sigaction(SIGHUP, nullptr, &now);
  // The test's own SIGHUP handler must be back in place after the runs.
  EXPECT_EQ(now.sa_handler, noting.sa_handler) << "the tool's own handler is back";
  // Exactly one hang-up was sent, by the fork path, and it must be counted once.
  EXPECT_EQ(hangups, 1) << "the hang-up sent while a helper started reached the tool";
  ::sigaction(SIGHUP, &saved, nullptr);
}

// The tool ignores SIGXFSZ (a caller's file-size limit must not kill it at a
// log line) and at times SIGPIPE; a helper it runs must not inherit either,
// whether it is spawned, forked for a preparation step or run by the simple
// runner.
TEST_F(SafeRunObject, HelpersStartWithTheSignalsTheToolIgnoresAtDefault) {
  // SIGXFSZ and SIGPIPE are ignored in this process only for this test's scope.
  Halyard::Sys::ScopedSignal xfsz(SIGXFSZ, SIG_IGN);
  Halyard::Sys::ScopedSignal pipe(SIGPIPE, SIG_IGN);
  const std::vector<std::string> show = {"/bin/grep", "^SigIgn:", "/proc/self/status"};
  auto ignored = [](const std::string& line) -> unsigned long long {
    const auto at = line.find('\t');
    // A line without a tab gives all bits set, so a failed read can never pass the zero check
    // below.
    return at == std::string::npos ? ~0ULL : std::stoull(line.substr(at + 1), nullptr, 16);
  };
  // Bits SIGXFSZ - 1 and SIGPIPE - 1 of SigIgn, and the helper must show neither.
  const unsigned long long mask = (1ULL << (SIGXFSZ - 1)) | (1ULL << (SIGPIPE - 1));
  Options spawned;
  spawned.program = show[0];
  spawned.args = {show[1], show[2]};
  Options forked = spawned;
  forked.before_exec = [] {};
  for (auto* o : {&spawned, &forked}) {
    const std::string out = Object(std::move(*o)).stdout();
    // Both must be back at their default in a spawned or forked helper.
    EXPECT_EQ(ignored(out) & mask, 0u) << (o == &spawned ? "spawned: " : "forked: ") << out;
  }
  const std::string simple = Halyard::SafeRun::Simple::saferun(show).value_or("");
  // The simple runner must reset both signals as well.
  EXPECT_EQ(ignored(simple) & mask, 0u) << "simple runner: " << simple;
}
