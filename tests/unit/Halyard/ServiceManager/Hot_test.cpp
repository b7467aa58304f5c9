#include "Halyard/ServiceManager/Hot.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <optional>
#include <thread>

#include "FakeService.hpp"
#include "Halyard/Global.hpp"

using namespace Halyard::ServiceManager;
using halyard_test::slurp;
using halyard_test::spew;

namespace {

enum class OnUsr1 { Rewrite, Recreate, Ignore, Die, Successor };

volatile sig_atomic_t g_usr1 = 0;
extern "C" void on_usr1(int) { g_usr1 = 1; }

void write_pid(const std::string& path, int flags) {
  const std::string text = std::to_string(::getpid()) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | flags, 0644);
  if (fd < 0) return;
  if (::write(fd, text.data(), text.size()) < 0) ::_exit(3);
  ::close(fd);
}

/// A child that handles USR1 as told and records every USR1 in `events`; its
/// PID file is written by the test. Killed by PID when the test ends.
class Daemon {
 public:
  Daemon(const std::string& pidfile, const std::string& events, OnUsr1 mode) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (mode == OnUsr1::Die) {
        // No handler: USR1's default action ends it.
        if (::write(ready[1], "r", 1) != 1) ::_exit(2);
        for (;;) ::pause();
      }
      sigset_t usr1, old;
      sigemptyset(&usr1);
      sigaddset(&usr1, SIGUSR1);
      ::sigprocmask(SIG_BLOCK, &usr1, &old);
      struct sigaction sa {};
      sa.sa_handler = on_usr1;
      ::sigaction(SIGUSR1, &sa, nullptr);
      if (::write(ready[1], "r", 1) != 1) ::_exit(2);
      ::close(ready[1]);
      for (;;) {
        ::sigsuspend(&old);
        if (!g_usr1) continue;
        g_usr1 = 0;
        int fd = ::open(events.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (fd >= 0 && ::write(fd, "usr1\n", 5) != 5) ::_exit(2);
        ::close(fd);
        if (mode == OnUsr1::Rewrite) write_pid(pidfile, O_TRUNC);
        if (mode == OnUsr1::Successor) {
          // Restarts by starting a successor and ending at once; the
          // successor writes the PID file half a second later. The alarm
          // ends it should the test not.
          const pid_t next = ::fork();
          if (next == 0) {
            ::alarm(30);
            ::usleep(500000);
            write_pid(pidfile, O_TRUNC);
            for (;;) ::pause();
          }
          ::_exit(0);
        }
        if (mode == OnUsr1::Recreate) {
          ::unlink(pidfile.c_str());
          ::usleep(50000);
          write_pid(pidfile, O_CREAT | O_EXCL);
        }
      }
    }
    ::close(ready[1]);
    char c;
    const bool ok = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!ok) throw std::runtime_error("the test daemon did not start");
  }
  ~Daemon() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

/// `sleep` under the name `name` (its argv[0]); killed when the test ends.
class Named {
 public:
  explicit Named(const char* name) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sleep", name, "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Named() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class TestHot : public Hot {
 public:
  explicit TestHot(Attributes a) : Hot(std::move(a), false) { BUILD(); }
  std::string class_name() const override { return "Halyard::ServiceManager::Services::Fakesvc"; }
  std::unique_ptr<Halyard::RestartSrv::Lock> _build_lock() override { return nullptr; }
  /// Every number the object tries to signal, before it is signalled.
  int _send_usr1(pid_t pid, int pidfd) override {
    signalled.push_back(pid);
    struct stat st {};
    if (::stat(pidfile().value_or("").c_str(), &st) == 0) file_at_signal = st;
    return Hot::_send_usr1(pid, pidfd);
  }
  std::vector<pid_t> signalled;
  std::optional<struct stat> file_at_signal;  // the PID file as the daemon was signalled
};

std::string own_exe() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

long long nanoseconds(const struct timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

class GracefulRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    Halyard::Global::reset();
    saved_wait_ = Hot::GRACEFUL_WAIT;
    saved_successor_wait_ = Hot::GRACEFUL_SUCCESSOR_WAIT;
    Hot::GRACEFUL_WAIT = 5;
  }
  void TearDown() override {
    Hot::GRACEFUL_WAIT = saved_wait_;
    Hot::GRACEFUL_SUCCESSOR_WAIT = saved_successor_wait_;
  }
  std::unique_ptr<TestHot> make(Attributes a = {}) {
    if (!a.pidfile) a.pidfile = pidfile;
    if (!a.processowner) a.processowner = std::to_string(::getuid());
    // The test daemons are forks of this program: its executable is theirs.
    if (!a.service_binary && !a.pid_exe) a.service_binary = std::optional<std::string>(own_exe());
    a.verbose = 0;
    auto svc = std::make_unique<TestHot>(std::move(a));
    svc->set_service_manager(std::make_unique<halyard_test::FakeAdapter>());
    return svc;
  }
  std::string usr1_seen() { return slurp(events); }

  halyard_test::Sandbox sandbox;
  const std::string pidfile = sandbox.dir / "svc.pid";
  const std::string events = sandbox.dir / "events";
  double saved_wait_ = 0;
  double saved_successor_wait_ = 0;
};

TEST_F(GracefulRestart, ARewriteWithinTheSameSecondIsSeen) {
  Daemon d(pidfile, events, OnUsr1::Rewrite);
  spew(pidfile, std::to_string(d.pid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(pidfile.c_str(), &st), 0);
  const time_t written = st.st_mtime;

  EXPECT_TRUE(make()->restart_gracefully());
  EXPECT_EQ(usr1_seen(), "usr1\n");
  EXPECT_TRUE(d.alive());
  ASSERT_EQ(::stat(pidfile.c_str(), &st), 0);
  EXPECT_GE(st.st_mtime, written);
}

TEST_F(GracefulRestart, ADeletedAndRecreatedFileIsSeen) {
  Daemon d(pidfile, events, OnUsr1::Recreate);
  spew(pidfile, std::to_string(d.pid()) + "\n");
  EXPECT_TRUE(make()->restart_gracefully());
  EXPECT_EQ(usr1_seen(), "usr1\n");
}

// The PID file's times are the daemon's evidence and are never changed: a
// rewrite within the tick (or, on a file system of whole seconds, the second)
// the file was written in is made visible by signalling once the clock has
// moved on. Times moved back for the wait were left moved by a run ended
// before it could put them back: the live daemon then seemed to have started
// after its file was written, the next start called the file stale, removed
// it and started a second copy.
TEST_F(GracefulRestart, ThePidFilesTimesAreNeverChanged) {
  const struct {
    const char* what;
    OnUsr1 mode;
    bool whole_second;  // the file's time as a file system of whole seconds writes it
    bool cut_short;     // the run ends (KILL, as good as TERM's _exit) during the wait
    bool restarted;
  } cases[] = {
      {"a daemon that ignores USR1", OnUsr1::Ignore, false, false, false},
      {"a daemon that rewrites its file", OnUsr1::Rewrite, false, false, true},
      {"whole seconds, a daemon that rewrites its file", OnUsr1::Rewrite, true, false, true},
      {"whole seconds, a run ended during the wait", OnUsr1::Ignore, true, true, false},
  };
  Hot::GRACEFUL_WAIT = 0.3;
  for (const auto& c : cases) {
    ::unlink(events.c_str());
    Daemon d(pidfile, events, c.mode);
    spew(pidfile, std::to_string(d.pid()) + "\n");
    if (c.whole_second) {
      const struct timespec now[2] = {{::time(nullptr), 0}, {::time(nullptr), 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, pidfile.c_str(), now, 0), 0);
    }
    struct stat written {}, after {};
    ASSERT_EQ(::stat(pidfile.c_str(), &written), 0);
    if (c.cut_short) {
      const pid_t run = ::fork();
      ASSERT_GE(run, 0);
      if (run == 0) {
        Hot::GRACEFUL_WAIT = 30;
        make()->restart_gracefully();
        ::_exit(0);
      }
      for (int i = 0; i < 300 && usr1_seen().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::kill(run, SIGKILL);
      ::waitpid(run, nullptr, 0);
      EXPECT_EQ(usr1_seen(), "usr1\n") << c.what;
    } else {
      auto svc = make();
      EXPECT_EQ(svc->restart_gracefully(), c.restarted) << c.what;
      ASSERT_TRUE(svc->file_at_signal) << c.what;
      EXPECT_EQ(nanoseconds(svc->file_at_signal->st_mtim), nanoseconds(written.st_mtim))
          << c.what << ": the times were changed before the signal";
    }
    ASSERT_EQ(::stat(pidfile.c_str(), &after), 0);
    if (c.restarted)
      EXPECT_GT(nanoseconds(after.st_mtim), nanoseconds(written.st_mtim)) << c.what << ": not the rewrite's time";
    else
      EXPECT_EQ(nanoseconds(after.st_mtim), nanoseconds(written.st_mtim)) << c.what << ": modification time";
  }
}

// USR1 ends a daemon that has no handler for it: the wait ended only at its
// limit, although the descriptor that pins the process said at once.
TEST_F(GracefulRestart, ADaemonEndedByUsr1EndsTheWaitAtOnce) {
  Daemon d(pidfile, events, OnUsr1::Die);
  spew(pidfile, std::to_string(d.pid()) + "\n");
  Hot::GRACEFUL_WAIT = 5;
  Hot::GRACEFUL_SUCCESSOR_WAIT = 0.5;
  auto svc = make();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(svc->restart_gracefully());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(svc->signalled, std::vector<pid_t>{d.pid()});
  // Only the short watch for a successor's rewrite follows the end.
  EXPECT_LT(took.count(), Hot::GRACEFUL_SUCCESSOR_WAIT + 1) << "the wait went on after the daemon had ended";
  EXPECT_FALSE(d.alive());
}

// A daemon that restarts by starting a successor and ending at once, the
// successor writing the PID file half a second later: the end of the
// signalled process gave up the wait at once, the restart removed the file
// and started a second copy, and the successor then rewrote the file. The
// successor's rewrite completes the graceful restart.
TEST_F(GracefulRestart, ASuccessorsRewriteAfterTheEndCompletesTheRestart) {
  Daemon d(pidfile, events, OnUsr1::Successor);
  spew(pidfile, std::to_string(d.pid()) + "\n");
  Hot::GRACEFUL_WAIT = 10;
  auto svc = make();
  const auto start = std::chrono::steady_clock::now();
  const bool ok = svc->restart_gracefully();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const std::string now = slurp(pidfile);
  const pid_t successor = now.empty() ? 0 : static_cast<pid_t>(std::stol(now));
  EXPECT_TRUE(ok) << "gave up after " << took.count() << " s";
  EXPECT_FALSE(d.alive());
  EXPECT_NE(successor, d.pid()) << "the successor never wrote the file";
  EXPECT_LT(took.count(), 5) << "waited on after the rewrite";
  if (successor > 1 && successor != d.pid()) ::kill(successor, SIGKILL);
}

TEST_F(GracefulRestart, ADaemonThatIgnoresUsr1IsWaitedForUntilTheDeadline) {
  Daemon d(pidfile, events, OnUsr1::Ignore);
  spew(pidfile, std::to_string(d.pid()) + "\n");
  Hot::GRACEFUL_WAIT = 0.5;
  // Events keep arriving from the directory while the daemon says nothing:
  // the wait still lasts until the deadline rather than ending after a few
  // wake-ups.
  std::atomic<bool> stop{false};
  std::thread noise([&] {
    while (!stop) {
      spew(sandbox.dir / "noise", "x");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const bool ok = make()->restart_gracefully();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  stop = true;
  noise.join();
  EXPECT_FALSE(ok);
  EXPECT_GE(took.count(), 0.45);
  EXPECT_EQ(usr1_seen(), "usr1\n");
  EXPECT_TRUE(d.alive());
}

TEST_F(GracefulRestart, NothingIsSignalledWithoutTheServicesOwnProcess) {
  Daemon d(pidfile, events, OnUsr1::Rewrite);
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  spew(sandbox.dir / "real.pid", std::to_string(d.pid()) + "\n");

  struct Case {
    const char* what;
    std::function<void()> prepare;
    Attributes attrs;
  };
  const std::string own = std::to_string(d.pid()) + "\n";
  Named named("fakesvc");
  const Case cases[] = {
      {"missing file", [&] { ::unlink(pidfile.c_str()); }, {}},
      {"empty file", [&] { spew(pidfile, ""); }, {}},
      {"not a number", [&] { spew(pidfile, "abc\n"); }, {}},
      {"two numbers", [&] { spew(pidfile, std::to_string(d.pid()) + " 1\n"); }, {}},
      {"init", [&] { spew(pidfile, "1\n"); }, {}},
      // Narrowed to pid_t these are -1 (every process) and 0 (this group).
      {"minus one", [&] { spew(pidfile, "-1\n"); }, {}},
      {"2^32-1", [&] { spew(pidfile, "4294967295\n"); }, {}},
      {"zero", [&] { spew(pidfile, "0\n"); }, {}},
      {"this test", [&] { spew(pidfile, std::to_string(::getpid()) + "\n"); }, {}},
      {"a dead process", [&] { spew(pidfile, std::to_string(dead) + "\n"); }, {}},
      {"a link to a good PID file",
       [&] { ::symlink((sandbox.dir / "real.pid").c_str(), pidfile.c_str()); }, {}},
      {"a FIFO", [&] { ::mkfifo(pidfile.c_str(), 0600); }, {}},
      // Written long before the process started, which looks nothing like
      // the service: the number was given to another process since.
      {"a stale file",
       [&] {
         spew(pidfile, own);
         const struct timespec old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
         ::utimensat(AT_FDCWD, pidfile.c_str(), old, 0);
       },
       {.service_binary = std::optional<std::optional<std::string>>(std::optional<std::string>("/bin/true"))}},
      {"another program", [&] { spew(pidfile, own); }, {.pid_exe = "^/nonexistent/fakesvcd$"}},
      {"another owner", [&] { spew(pidfile, own); }, {.processowner = std::to_string(::getuid() + 1)}},
      {"graceful restarts off", [&] { spew(pidfile, own); }, {.is_graceful_restart_enabled = 0}},
      // Not stale and run by the owner, but nothing root controls says it
      // is the service: the service names no program of its own.
      {"no program known", [&] { spew(pidfile, own); },
       {.service_binary = std::optional<std::optional<std::string>>(std::optional<std::string>())}},
      {"a program that is not the service's", [&] { spew(pidfile, own); },
       {.service_binary = std::optional<std::optional<std::string>>(std::optional<std::string>("/bin/true"))}},
      // A process that calls itself by the service's word (argv[0]) runs
      // another program: USR1 would end it.
      {"a process named after the service",
       [&] { spew(pidfile, std::to_string(named.pid()) + "\n"); }, {}},
  };
  const struct timespec fixed[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (sandbox.dir / "real.pid").c_str(), fixed, 0), 0);
  for (const auto& c : cases) {
    ::unlink(pidfile.c_str());
    c.prepare();
    auto svc = make(c.attrs);
    EXPECT_FALSE(svc->restart_gracefully()) << c.what;
    EXPECT_EQ(svc->signalled, std::vector<pid_t>{}) << c.what;
    EXPECT_EQ(usr1_seen(), "") << c.what;
    ASSERT_TRUE(d.alive()) << c.what;
  }
  struct stat real {};
  ASSERT_EQ(::stat((sandbox.dir / "real.pid").c_str(), &real), 0);
  EXPECT_EQ(real.st_mtime, 1'700'000'000) << "the times of a linked file were moved";
  // The same daemon, trusted, is signalled.
  ::unlink(pidfile.c_str());
  spew(pidfile, own);
  EXPECT_TRUE(make()->restart_gracefully());
  EXPECT_EQ(usr1_seen(), "usr1\n");
}

// --graceful where nothing could be signalled printed "Gracefully restarting
// fakesvc…failed" before the restart it then did: a graceful restart that was
// never tried, reported as tried and failed. It is now a debug line only,
// and the restart goes on.
TEST_F(GracefulRestart, NoWordOfAGracefulRestartThatWasNotPossible) {
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  struct Case {
    const char* what;
    std::function<void()> prepare;
  } cases[] = {
      {"no PID file", [&] { ::unlink(pidfile.c_str()); }},
      {"a PID file of a process that ended", [&] { spew(pidfile, std::to_string(dead) + "\n"); }},
  };
  Daemon started(sandbox.dir / "started.pid", events, OnUsr1::Ignore);
  const std::vector<std::string> runs[] = {{"--graceful", "--verbose"}, {"--graceful", "--debug"}};
  for (const auto& c : cases) {
    for (const auto& args : runs) {
      const std::string what = std::string(c.what) + ", " + args[1];
      ::unlink(pidfile.c_str());
      c.prepare();
      auto svc = make({.is_enabled = 1});
      auto adapter = std::make_unique<halyard_test::FakeAdapter>();
      auto* fake = adapter.get();
      fake->up = true;
      // The new daemon writes its PID file.
      fake->on_start = [&] { spew(pidfile, std::to_string(started.pid()) + "\n"); };
      svc->set_service_manager(std::move(adapter));
      halyard_test::CaptureFd out(1), err(2);
      svc->run_from_argv(args);
      const std::string printed = out.finish(), diagnostics = err.finish();
      EXPECT_EQ(fake->calls, (std::vector<std::string>{"stop", "start"})) << what;
      EXPECT_TRUE(svc->signalled.empty()) << what;
      for (const std::string& text : {printed, diagnostics}) {
        EXPECT_EQ(text.find("Gracefully"), std::string::npos) << what << ": " << text;
        EXPECT_EQ(text.find("failed"), std::string::npos) << what << ": " << text;
      }
      if (args[1] == "--debug")
        EXPECT_NE(diagnostics.find("No graceful restart of fakesvc was possible."), std::string::npos)
            << what << ": " << diagnostics;
      else
        EXPECT_NE(printed.find("done"), std::string::npos) << what << ": " << printed;
    }
  }
}

// --debug stopped setting the verbosity to 2, which the wait still tested
// for: how the graceful wait ended went unsaid under --debug.
TEST_F(GracefulRestart, DebugSaysHowTheWaitEnded) {
  struct Case {
    OnUsr1 mode;
    std::vector<std::string> steps;
  } cases[] = {
      {OnUsr1::Rewrite, {"The graceful restart of fakesvc has completed."}},
      {OnUsr1::Die, {"fakesvc ended on USR1 instead of restarting gracefully."}},
      {OnUsr1::Ignore,
       {"Waiting for fakesvc to restart gracefully.", "fakesvc did not restart gracefully in time."}},
  };
  Hot::GRACEFUL_WAIT = 0.3;
  // A graceful restart that did not work is followed by a stop and a start,
  // whose daemon writes its PID file.
  Daemon started(sandbox.dir / "started.pid", sandbox.dir / "started.events", OnUsr1::Ignore);
  for (const auto& c : cases) {
    ::unlink(events.c_str());
    Daemon d(pidfile, events, c.mode);
    spew(pidfile, std::to_string(d.pid()) + "\n");
    auto svc = make({.is_enabled = 1});
    auto adapter = std::make_unique<halyard_test::FakeAdapter>();
    adapter->up = true;
    adapter->on_start = [&] { spew(pidfile, std::to_string(started.pid()) + "\n"); };
    svc->set_service_manager(std::move(adapter));
    halyard_test::CaptureFd out(1), err(2);
    svc->run_from_argv({"--graceful", "--debug"});
    const std::string printed = out.finish(), diagnostics = err.finish();
    EXPECT_EQ(svc->signalled, std::vector<pid_t>{d.pid()});
    for (const auto& step : c.steps) {
      EXPECT_NE(diagnostics.find(step), std::string::npos) << step << " in: " << diagnostics;
      EXPECT_EQ(printed.find(step), std::string::npos) << step << " on standard output: " << printed;
    }
  }
}

TEST_F(GracefulRestart, ReadPidFromPidfile) {
  auto svc = make();
  EXPECT_EQ(svc->_read_pid_from_pidfile(), std::nullopt);
  spew(pidfile, "123\r\nrest\n");
  EXPECT_EQ(svc->_read_pid_from_pidfile(), "123");
  EXPECT_TRUE(svc->offers(Hook::RestartGracefully));
}

// Draining read until a read failed: under an endless flood of events the
// wait never came back, deadline or not. /dev/zero is a flood that never ends.
TEST(GracefulRestartDrain, AnEndlessFloodOfEventsEndsTheDrain) {
  using Clock = std::chrono::steady_clock;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(60);  // a drain that never ends is reported, not waited for
    const int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    Hot::_drain_events(fd, Clock::now() + std::chrono::hours(1));  // bounded by its reads
    Hot::_drain_events(fd, Clock::now() - std::chrono::seconds(1));  // past its deadline
    ::_exit(0);
  }
  int ws = 0;
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "wait status " << ws;
}

}  // namespace
