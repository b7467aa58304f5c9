/*
 * Runs real commands through logged_startup and nooutputsystem and checks what they leave behind:
 * the per-service start-up log, the wait status in Global::last_child_status, and the descriptors,
 * signal state and process traits a started program sees. Each test gets a fixture whose SetUp
 * points the start-up log directory and every Logger file into a fresh temporary directory. SetUp
 * also replaces both systemd checks with ones that find no unit, so commands are launched rather
 * than handed to systemd. run_under_pid1 builds a PID namespace so the PID 1 branches can be
 * exercised without being booted by init.
 */
#include "Halyard/RestartSrv/Startup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Halyard/Exception.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/Services/Log.hpp"
#include "TestUtil.hpp"

namespace Halyard::RestartSrv {
namespace {

using halyard_test::file_mode;
using halyard_test::slurp;
using halyard_test::spew;
using halyard_test::TempDir;
using Units = std::optional<std::map<std::string, std::string>>;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_dir_ = Services::Log::STARTUP_LOG_DIR;
    // Only the start-up log directory is saved for TearDown; the Logger paths stay pointed into
    // dir_.
    Services::Log::STARTUP_LOG_DIR = dir_ / "startup";
    Logger::STD_LOG_FILE = dir_ / "error_log";
    Logger::PANIC_LOG_FILE = dir_ / "panic.log";
    Logger::TRACE_TOUCH_FILE = dir_ / "log_stack_traces";
    Logger::DEV_SANDBOX_FILE = dir_ / "dev_sandbox";
    Logger::DEV_SANDBOX_NO_INVALID_NOTIFY_FILE = dir_ / "dev_sandbox_no_invalid_notify";
    Logger::clear_singleton_stash();
    // Answering nullopt means "no unit", which keeps every test on the launch path unless it swaps
    // in its own check.
    STARTUP_SYSTEMD_CHECK = [](const std::string&) -> Units { return std::nullopt; };
    Services::Log::SYSTEMD_UNIT_CHECK = [](const std::string&) -> Units { return std::nullopt; };
    Global::reset();
  }
  void TearDown() override {
    // Daemons started without wait mode outlive logged_startup, so any PID passed to track is
    // killed here even when an assertion ended the test early.
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
    Services::Log::STARTUP_LOG_DIR = saved_dir_;
  }

  // Reads STARTUP_LOG_DIR at call time, so tests that move the directory partway through still get
  // the right path.
  std::string log_of(const std::string& service) const { return Services::Log::STARTUP_LOG_DIR + "/" + service; }
  // The default mode makes the file executable; the 0644 cases use it to get a script that exec
  // must refuse.
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    const std::string path = dir_ / name;
    spew(path, body);
    ::chmod(path.c_str(), mode);
    return path;
  }
  /// Daemons are killed when the test ends, whatever its outcome.
  pid_t track(pid_t pid) {
    started_.push_back(pid);
    return pid;
  }

  TempDir dir_;
  std::string saved_dir_;
  std::vector<pid_t> started_;
};

/// Waits up to five seconds for `path` to hold `text`.
bool wait_for_text(const std::string& path, const std::string& text) {
  // 500 tries at 10 ms each makes the five seconds; the whole file is reread on every try.
  for (int i = 0; i < 500; ++i) {
    if (slurp(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The command name in /proc/<pid>/stat is in parentheses and may itself hold spaces or ')', so the
// last ')' is taken and two characters skipped. For example, "123 (sh) S 1 ..." leaves "S 1",
// giving state S and parent 1. Answers -1 when the file gives no ')'.
pid_t parent_of(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  int ppid = -1;
  char state = 0;
  std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid);
  return ppid;
}

TEST_F(StartupTest, WaitModeAppendsOrWipesAndReportsTheExitStatus) {
  // Under PID 1 a found unit changes what logged_startup does, and this test relies on the launch
  // path.
  ASSERT_NE(::getppid(), 1) << "the test must not run as a child of PID 1";
  // Not under PID 1, a systemd unit does not matter: the runner launches.
  STARTUP_SYSTEMD_CHECK = [](const std::string&) -> Units { return std::map<std::string, std::string>{}; };

  // Setting an unusual errno first shows that logged_startup hands errno back unchanged.
  errno = EDOM;
  auto pid = logged_startup("svc", false, {"/bin/sh", "-c", "echo one; exit 3"}, {.wait = true});
  EXPECT_EQ(errno, EDOM);
  ASSERT_TRUE(pid);
  EXPECT_GT(*pid, 0);
  // The raw wait status is kept, not the exit code: exit 3 reads as 3 << 8, which is 768.
  EXPECT_EQ(Global::last_child_status(), 3 << 8);
  EXPECT_EQ(slurp(log_of("svc")), "one\n");

  // With the second argument false the log is appended to; the following call passes true and the
  // log holds only the new line. Output on stderr lands in the log too.
  logged_startup("svc", false, {"/bin/sh", "-c", "echo two >&2"}, {.wait = true});
  EXPECT_EQ(Global::last_child_status(), 0);
  EXPECT_EQ(slurp(log_of("svc")), "one\ntwo\n");

  logged_startup("svc", true, {"/bin/sh", "-c", "echo three"}, {.wait = true});
  EXPECT_EQ(slurp(log_of("svc")), "three\n");
  EXPECT_EQ(file_mode(log_of("svc")), 0600u);
}

TEST_F(StartupTest, LegacyNamesShareTheLogOfTheDaemonThatWritesIt) {
  // Started as "imap", the output goes to dovecot's log, and "pop" reads that same file.
  logged_startup("imap", true, {"/bin/sh", "-c", "echo from imap"}, {.wait = true});
  EXPECT_EQ(slurp(log_of("dovecot")), "from imap\n");
  EXPECT_EQ(fetch_startup_log("pop"), "from imap\n");
}

TEST_F(StartupTest, ProgramThatIsNotAnExecutableFileRunsNothing) {
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {
      {"file without execute permission", script("plain", "#!/bin/sh\necho ran\n", 0644)},
      {"directory", dir_.path()},
      {"missing file", dir_ / "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Zeroing first proves that 512, which is exit code 2 in wait-status form, was written by this
    // call.
    Global::last_child_status() = 0;
    EXPECT_FALSE(logged_startup("svc", true, {c.path, "arg"}, {.wait = true}));
    EXPECT_EQ(Global::last_child_status(), 512);
    EXPECT_EQ(slurp(log_of("svc")), "");
  }
}

TEST_F(StartupTest, ExecFailureInWaitModeIsWrittenToTheLog) {
  // Executable but without "#!": exec refuses it, and no shell may step in.
  const std::string path = script("no-interpreter", "echo ran by a shell\n");
  auto pid = logged_startup("svc", true, {path}, {.wait = true});
  ASSERT_TRUE(pid);
  // The child reports exec's errno as its exit code, so ENOEXEC comes back shifted into the wait
  // status.
  EXPECT_EQ(Global::last_child_status(), ENOEXEC << 8);
  const std::string log = slurp(log_of("svc"));
  EXPECT_NE(log.find(path), std::string::npos) << log;
  EXPECT_EQ(log.find("ran by a shell"), std::string::npos) << log;
}

TEST_F(StartupTest, ChildrenSeeOnlyTheStandardDescriptors) {
  // A descriptor the tool forgot to mark close-on-exec must still not leak.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // Descriptor 50 comes from a plain open with no close-on-exec flag, standing in for a descriptor
  // that leaked.
  ASSERT_EQ(::dup2(leaked, 50), 50);

  // ": " keeps the shell from replacing itself with ls.
  logged_startup("svc", true, {"/bin/sh", "-c", "ls /proc/$$/fd; :"}, {.wait = true});
  // $$ is the shell itself, so only its own descriptors are listed.
  EXPECT_EQ(slurp(log_of("svc")), "0\n1\n2\n");

  const pid_t daemon =
      track(*logged_startup("daemon", true, {"/bin/sh", "-c", "ls /proc/$$/fd; echo done; exec sleep 30"}));
  ASSERT_TRUE(wait_for_text(log_of("daemon"), "done"));
  EXPECT_EQ(slurp(log_of("daemon")), "0\n1\n2\ndone\n");
  ::kill(daemon, SIGKILL);

  const std::string out = dir_ / "fds";
  // nooutputsystem discards output, so the script leaves its verdict in a file instead.
  const std::string check = script("check-fds", "#!/bin/sh\n[ -e /proc/$$/fd/50 ] && echo leaked > " + out +
                                                    " || echo clean > " + out + "\n");
  nooutputsystem({check});
  EXPECT_EQ(slurp(out), "clean\n");
  ::close(leaked);
  ::close(50);
}

TEST_F(StartupTest, ChildrenStartWithDefaultSignals) {
  // The tool ignores SIGPIPE while it feeds children, and may block signals;
  // neither must reach a daemon through the exec.
  struct sigaction ignore {}, saved_pipe {}, saved_hup {};
  // The test process ignores SIGPIPE and SIGHUP and blocks SIGUSR1 before starting anything; the
  // started programs must show none of it.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved_pipe);
  ::sigaction(SIGHUP, &ignore, &saved_hup);
  sigset_t usr1, saved_mask;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &usr1, &saved_mask);

  // The started program reads its own state. Not a shell's through a child
  // of it: dash blocks every signal around its fork, and a child quick
  // enough saw that passing mask instead of the one the runner handed over.
  const std::vector<std::string> show = {"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  logged_startup("wait", true, show, {.wait = true});
  // grep ends by itself; its PID is not kept for a kill that could hit a
  // reused one.
  EXPECT_TRUE(logged_startup("daemon", true, show));

  ::sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  ::sigaction(SIGPIPE, &saved_pipe, nullptr);
  ::sigaction(SIGHUP, &saved_hup, nullptr);
  // All-zero masks mean no signal reached the program blocked or ignored.
  const std::string clean = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
  EXPECT_EQ(slurp(log_of("wait")), clean);
  // Daemon mode returns before the program has written anything, hence the wait.
  ASSERT_TRUE(wait_for_text(log_of("daemon"), "SigIgn"));
  EXPECT_EQ(slurp(log_of("daemon")), clean);
}

// A caller's `choom -n 900` and `setarch -R` reached the daemon: the kernel's
// first victim when memory runs short, and without address-space
// randomisation for its whole life. A service started at boot has 0 and no
// execution-domain flags.
TEST_F(StartupTest, ChildrenStartWithTheOomScoreAndExecutionDomainOfABootStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (/proc/self/personality)";
  const std::vector<std::string> show = {"/bin/cat", "/proc/self/oom_score_adj", "/proc/self/personality"};
  // In a child of the test, whose traits the caller's stand for.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    try {
      // An oom_score_adj of 900 together with ADDR_NO_RANDOMIZE, which reads back as 00040000,
      // make the caller's traits. Exit 101 means daemon mode returned no PID and 102 means
      // something threw.
      spew("/proc/self/oom_score_adj", "900");
      if (slurp("/proc/self/oom_score_adj") != "900\n" || ::personality(ADDR_NO_RANDOMIZE) == -1 ||
          slurp("/proc/self/personality") != "00040000\n")
        ::_exit(100);
      logged_startup("wait", true, show, {.wait = true});
      if (!logged_startup("daemon", true, show)) code = 101;
    } catch (...) {
      code = 102;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "100: the caller's traits could not be set";
  // The expected output is a score of 0 and an empty personality for both modes.
  EXPECT_EQ(slurp(log_of("wait")), "0\n00000000\n");
  ASSERT_TRUE(wait_for_text(log_of("daemon"), "0\n0"));
  EXPECT_EQ(slurp(log_of("daemon")), "0\n00000000\n");
}

TEST_F(StartupTest, DaemonModeAnswersThePidOfADetachedDaemon) {
  // After "exec sleep 30" the shell's PID becomes sleep's, so the PID echoed into the log must
  // equal the one returned.
  auto pid = logged_startup("svc", true, {"/bin/sh", "-c", "echo started $$; exec sleep 30"});
  ASSERT_TRUE(pid);
  track(*pid);
  ASSERT_TRUE(wait_for_text(log_of("svc"), "started " + std::to_string(*pid) + "\n")) << slurp(log_of("svc"));
  EXPECT_EQ(::kill(*pid, 0), 0);
  // The daemon is not a child of the test, and it leads its own session.
  EXPECT_NE(parent_of(*pid), ::getpid());
  EXPECT_EQ(::getsid(*pid), *pid) << "the daemon has its own session";
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
}

TEST_F(StartupTest, ExecFailureInDaemonModeRaises) {
  struct Case {
    const char* what;
    std::string path;
    int err;
  };
  const Case cases[] = {
      {"missing program", dir_ / "missing", ENOENT},
      {"no interpreter line", script("no-interpreter", "echo ran\n"), ENOEXEC},
      {"not executable", script("plain", "#!/bin/sh\necho ran\n", 0644), EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      // Unlike wait mode, which turns a failed exec into a wait status, daemon mode raises
      // IO::ExecError carrying the path and errno.
      logged_startup("svc", true, {c.path});
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_TRUE(e.isa("IO::ExecError")) << e.kind();
      EXPECT_EQ(e.get_text("path"), c.path);
      EXPECT_EQ(e.get("errno"), c.err);
    }
    EXPECT_EQ(slurp(log_of("svc")), "");
  }
}

TEST_F(StartupTest, AppendToStartupLog) {
  // Empty text still returns 1 but creates no file.
  EXPECT_EQ(append_to_startup_log("svc", ""), 1);
  EXPECT_FALSE(std::filesystem::exists(log_of("svc")));

  EXPECT_EQ(append_to_startup_log("svc", "first"), 1);
  EXPECT_EQ(append_to_startup_log("svc", " second\n"), 1);
  EXPECT_EQ(slurp(log_of("svc")), "first second\n");
  EXPECT_EQ(fetch_startup_log("svc"), "first second\n");
  EXPECT_EQ(fetch_startup_log("other"), std::nullopt);
}

TEST_F(StartupTest, ServiceNamesThatAreNotFileNamesAreRefused) {
  // Each name is refused: empty, dot names, a path climbing out of the directory, a slash, an
  // embedded NUL, and 256 characters.
  const std::vector<std::string> bad_names{"", ".", "..", "../etc", "a/b", std::string("a\0b", 3), std::string(256, 'x')};
  for (const std::string& bad : bad_names) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(append_to_startup_log(bad, "x"), Exception);
    EXPECT_THROW(fetch_startup_log(bad), Exception);
    try {
      _open_startup_log(bad, StartupLogMode::APPEND);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_TRUE(e.isa("Validation")) << e.kind();
    }
  }
  // An invalid name only costs the log: the command still runs.
  logged_startup("../escape", true, {"/bin/sh", "-c", "echo lost; exit 5"}, {.wait = true});
  EXPECT_EQ(Global::last_child_status(), 5 << 8);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape"));
}

TEST_F(StartupTest, LogDirectoryIsCreatedPrivateWhateverTheUmask) {
  Services::Log::STARTUP_LOG_DIR = dir_ / "logs/startup";
  // Under a umask of 0277 the directories would come out without write or search bits; the checks
  // show modes set regardless of the umask.
  const mode_t saved = ::umask(0277);
  logged_startup("svc", true, {"/bin/sh", "-c", "echo hi"}, {.wait = true});
  ::umask(saved);
  EXPECT_EQ(file_mode(Services::Log::STARTUP_LOG_DIR), 0700u);
  EXPECT_EQ(file_mode(log_of("svc")), 0600u);
  EXPECT_EQ(slurp(log_of("svc")), "hi\n");
}

TEST_F(StartupTest, UnusableLogNeverStopsAStart) {
  // The log directory cannot be created: a file is in the way.
  spew(dir_ / "blocker", "");
  // A regular file sits where a directory is needed, so the directory cannot be made; the command
  // still runs and the error log names the directory.
  Services::Log::STARTUP_LOG_DIR = dir_ / "blocker/startup";
  auto pid = logged_startup("svc", true, {"/bin/sh", "-c", "echo lost; exit 4"}, {.wait = true});
  EXPECT_TRUE(pid);
  EXPECT_EQ(Global::last_child_status(), 4 << 8);
  EXPECT_NE(slurp(Logger::STD_LOG_FILE).find(Services::Log::STARTUP_LOG_DIR), std::string::npos);
}

TEST_F(StartupTest, LogIsNotOpenedThroughALinkOrAFifo) {
  ::mkdir(Services::Log::STARTUP_LOG_DIR.c_str(), 0700);
  const std::string target = dir_ / "target";
  spew(target, "kept\n");
  // The log is a symlink to a file; the run must not write through it.
  ASSERT_EQ(::symlink(target.c_str(), log_of("linked").c_str()), 0);
  logged_startup("linked", true, {"/bin/sh", "-c", "echo overwritten"}, {.wait = true});
  EXPECT_EQ(slurp(target), "kept\n");

  // A FIFO without a reader would block an ordinary open for ever.
  ASSERT_EQ(::mkfifo(log_of("fifo").c_str(), 0600), 0);
  // Opening the FIFO raises instead of blocking, and logged_startup still runs the command despite
  // the unusable log.
  EXPECT_THROW(_open_startup_log("fifo", StartupLogMode::APPEND), Exception);
  logged_startup("fifo", false, {"/bin/sh", "-c", "exit 6"}, {.wait = true});
  EXPECT_EQ(Global::last_child_status(), 6 << 8);
}

TEST_F(StartupTest, EmptyCommandIsAProgrammingFault) {
  // An empty argument list and an empty program name both raise before anything is started.
  EXPECT_THROW(logged_startup("svc", true, {}, {.wait = true}), Exception);
  EXPECT_THROW(logged_startup("svc", true, {""}, {.wait = true}), Exception);
}

// Runs `body` in a process whose parent is PID 1: the grandchild of a process
// that made a new PID namespace. Answers its wait status, or nothing when
// PID namespaces cannot be made here.
std::optional<int> run_under_pid1(const std::function<void()>& body) {
  // unshare(CLONE_NEWPID) applies only to children created later, so "init" is PID 1 of the new
  // namespace and body runs in its child. Exit codes pass upward unchanged through each level; 77
  // means no namespace, 70 that body threw, 71 that it returned, and 72 or 73 that a level was
  // killed by a signal. The answer is the outer wait status.
  const pid_t outer = ::fork();
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
    const pid_t init = ::fork();
    if (init == 0) {
      const pid_t child = ::fork();
      if (child == 0) {
        try {
          body();
        } catch (...) {
          ::_exit(70);
        }
        ::_exit(71);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 72);
    }
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 73);
  }
  int status = 0;
  ::waitpid(outer, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  return status;
}

TEST_F(StartupTest, UnderPid1WithASystemdUnitTheProcessBecomesTheCommand) {
  const std::string asked = dir_ / "asked", marker = dir_ / "marker";
  // This check finds a unit, so logged_startup replaces the process with the command. The process
  // then exits with the command's 9, shows the same PID and parent as recorded beforehand, and
  // writes no log.
  auto status = run_under_pid1([&] {
    STARTUP_SYSTEMD_CHECK = [&](const std::string& service) -> Units {
      spew(asked, service);
      return std::map<std::string, std::string>{{"Id", service + ".service"}};
    };
    spew(marker + ".before", std::to_string(::getpid()) + " " + std::to_string(::getppid()));
    logged_startup("svc", true, {"sh", "-c", "echo $$ $PPID > " + marker + "; exit 9"}, {.wait = true});
  });
  if (!status) GTEST_SKIP() << "PID namespaces are not available here";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 9) << "the command's exit code is the process's own";
  EXPECT_EQ(slurp(asked), "svc");
  EXPECT_EQ(slurp(marker), slurp(marker + ".before") + "\n") << "same process, same parent";
  EXPECT_FALSE(std::filesystem::exists(log_of("svc")));
}

TEST_F(StartupTest, UnderPid1WithoutASystemdUnitTheCommandIsLaunched) {
  // The fixture's check finds no unit here, so the command is launched under PID 1 and its status
  // decides the exit code.
  auto status = run_under_pid1([&] {
    logged_startup("svc", true, {"/bin/sh", "-c", "echo launched"}, {.wait = true});
    ::_exit(Global::last_child_status() == 0 ? 0 : 1);
  });
  if (!status) GTEST_SKIP() << "PID namespaces are not available here";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(slurp(log_of("svc")), "launched\n");
}

TEST_F(StartupTest, NooutputsystemSplitsWordsAtBlanks) {
  const std::string out = dir_ / "args";
  // rec prints its argument count and then each argument, every one followed by '|'. The cases
  // show the splitting: words split at single spaces, a leading empty piece is kept, a trailing
  // one is dropped, and a word that is wholly empty adds nothing.
  const std::string rec = script("rec", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " + out + "\nexit 3\n");
  struct Case {
    std::vector<std::string> words;
    std::string args;
  };
  const Case cases[] = {
      {{rec + " b", ""}, "1|b|"},
      {{rec, "a  b"}, "3|a||b|"},
      {{rec + " a ", "c"}, "2|a|c|"},
      {{rec, "", "c"}, "1|c|"},
      {{rec, " a"}, "2||a|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    std::filesystem::remove(out);
    // The PID answered is the child's, never the caller's own.
    const pid_t pid = nooutputsystem(c.words);
    EXPECT_GT(pid, 0);
    EXPECT_NE(pid, ::getpid());
    EXPECT_EQ(Global::last_child_status(), 3 << 8);
    EXPECT_EQ(slurp(out), c.args);
  }
}

TEST_F(StartupTest, NooutputsystemExitCodes) {
  struct Case {
    std::vector<std::string> words;
    int status;
  };
  // Every failure to run (no words, only empty words, a missing file, a file with no interpreter
  // line) gives exit code 1. The tab inside "exit\t7" is not a split point, so sh runs "exit 7".
  const Case cases[] = {
      {{}, 1 << 8},
      {{"", ""}, 1 << 8},
      {{"sh -c exit\t7"}, 7 << 8},  // looked up in PATH
      {{dir_ / "missing"}, 1 << 8},
      {{script("no-interpreter", "exit 0\n")}, 1 << 8},  // no shell fallback
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    // -5 is no status a run can give, so each expected value is known to be freshly written.
    Global::last_child_status() = -5;
    nooutputsystem(c.words);
    EXPECT_EQ(Global::last_child_status(), c.status);
  }
}

TEST_F(StartupTest, NooutputsystemDiscardsOutput) {
  // Both standard streams are captured, and each must stay empty after the child writes to it.
  halyard_test::CaptureFd out(1), err(2);
  nooutputsystem({"sh -c echo\tout;echo\terr>&2"});
  EXPECT_EQ(out.finish(), "");
  EXPECT_EQ(err.finish(), "");
}

}  // namespace
}  // namespace Halyard::RestartSrv
