#include "Halyard/Proc/PidFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <thread>

#include "FakeProc.hpp"
#include "Halyard/PwUtils.hpp"

using namespace Halyard::Proc::PidFile;

namespace {

constexpr long long kBoot = 1'700'000'000;  // btime of the fake /proc/stat

struct Case {
  const char* what;
  // The process under the PID.
  std::string cmdline;  // NUL-separated
  std::string comm;
  std::optional<std::string> exe;
  long long started_after_boot;  // seconds
  // The file and the service.
  long long written_after_boot;  // seconds
  Identity who;
  bool stale;
};

class StalePidFile : public ::testing::Test {
 protected:
  void SetUp() override { halyard_test::spew(proc.dir() / "stat", "cpu  1 2 3 4\nbtime " + std::to_string(kBoot) + "\n"); }
  Verdict judge_case(const Case& c, pid_t pid) {
    const long hz = ::sysconf(_SC_CLK_TCK);
    halyard_test::FakeProcess p;
    p.pid = pid;
    p.cmdline = c.cmdline;
    p.comm = c.comm;
    p.exe = c.exe;
    p.starttime = static_cast<unsigned long long>(c.started_after_boot * hz);
    p.state = state;
    p.users = users;
    proc.add(p);
    Content file;
    file.mtime.tv_sec = static_cast<time_t>(kBoot + c.written_after_boot);
    file.owner = file_owner;
    if (writers) {
      file.writers = *writers;
    } else if (file_owner != 0) {
      file.writers.user = file_owner;
    }
    return judge(pid, file, c.who);
  }
  // What the next judge_case writes beside the case: the process's state
  // and users, the file's owner.
  char state = 'S';
  std::optional<std::pair<uid_t, uid_t>> users = std::pair<uid_t, uid_t>{0, 0};
  uid_t file_owner = 0;
  /// Who besides root can write the file; by default its owner when not root.
  std::optional<Content::Writers> writers;
  halyard_test::FakeProc proc;
};

// A command line as the kernel writes it: each word ends in a NUL.
std::string nul(std::initializer_list<std::string_view> words) {
  std::string s;
  for (auto w : words) (s += w) += '\0';
  return s;
}

Identity service(std::string word) {
  Identity i;
  i.service = std::move(word);
  return i;
}

}  // namespace

// Stale takes both tests: a process that started after the file was written
// AND looks like nothing the service object knows.
TEST_F(StalePidFile, BothConditionsAreNeeded) {
  Identity httpd = service("httpd");
  httpd.binary = "/usr/sbin/apache2";
  Identity by_exe = service("httpd");
  by_exe.pid_exe = "^/usr/sbin/apache2$";
  Identity doomed_names = service("mail");
  doomed_names.doomed_names = {"exim4"};
  Identity doomed_pattern = service("mail");
  doomed_pattern.doomed_pattern = "exim4 -bd";
  const std::string sleeper = std::string("sleep\0" "600\0", 10);
  const Case cases[] = {
      {"a reused PID: an unrelated process started later", sleeper, "sleep", "/usr/bin/sleep", 500, 100,
       service("demostale"), true},
      // The clock was stepped forward at boot: the daemon seems to have
      // started long after its own file was written, but it is the daemon.
      {"clock stepped forward, the daemon's word in its name", std::string("/usr/sbin/named\0-u\0bind\0", 24), "named",
       "/usr/sbin/named", 500, 10, service("named"), false},
      // Debian's apache2 for the httpd service: the word does not occur,
      // the binary and the executable pattern do.
      {"apache2 for httpd by the binary", std::string("/usr/sbin/apache2\0-k\0start\0", 27), "apache2",
       "/usr/sbin/apache2", 500, 100, httpd, false},
      {"apache2 for httpd by pid_exe", std::string("/usr/sbin/apache2\0", 18), "apache2", "/usr/sbin/apache2", 500,
       100, by_exe, false},
      {"a doomed-process name", std::string("/usr/sbin/exim4\0-bd\0", 20), "exim4", "/usr/sbin/exim4", 500, 100,
       doomed_names, false},
      {"the doomed pattern", std::string("/usr/sbin/exim4\0-bd\0", 20), "exim4", std::nullopt, 500, 100,
       doomed_pattern, false},
      {"the word as an interpreter's script", nul({"/usr/bin/python3", "-u", "/opt/bin/demostale"}),
       "demostale", "/usr/bin/python3", 500, 100, service("demostale"), false},
      {"the word in the executable's name, any case", std::string("x\0", 2), "x", "/opt/bin/DemoStale-daemon", 500,
       100, service("demostale"), false},
      {"unrelated but started before the file was written", sleeper, "sleep", "/usr/bin/sleep", 100, 500,
       service("demostale"), false},
      {"unrelated, started within a second of the file", sleeper, "sleep", "/usr/bin/sleep", 101, 100,
       service("demostale"), false},
      // A dead daemon's number taken within seconds of the file's writing:
      // one second of grace is all the clock's granularity asks for.
      {"unrelated, started two seconds after the file", sleeper, "sleep", "/usr/bin/sleep", 102, 100,
       service("demostale"), true},
      {"unrelated, executable unreadable", sleeper, "sleep", std::nullopt, 500, 100, service("demostale"), true},
  };
  pid_t pid = 100;
  for (const auto& c : cases) {
    Verdict v = judge_case(c, ++pid);
    EXPECT_TRUE(v.running) << c.what;
    EXPECT_EQ(v.stale, c.stale) << c.what << " (" << v.what_runs << ")";
  }
}

// A reused PID was trusted whenever the service word occurred anywhere in
// the command line: an unrelated program handed a file of the service was
// reported as the service and signalled. Only program names count now.
TEST_F(StalePidFile, ArgumentMentioningTheServiceIsNotAName) {
  Identity exim = service("exim");
  Identity ssh = service("ssh");
  Identity fpm = service("php-fpm");
  const Case cases[] = {
      {"python -c with the service's backup as an argument",
       nul({"python3", "-c", "import time; time.sleep(600)", "/var/backups/demostale.tar"}), "python3",
       "/usr/bin/python3.11", 500, 100, service("demostale"), true},
      {"tail of the service's log", nul({"tail", "-f", "/var/log/demostale/out.log"}), "tail",
       "/usr/bin/tail", 500, 100, service("demostale"), true},
      {"sleep with the word as an argument", nul({"sleep", "600", "demostale"}), "sleep",
       "/usr/bin/sleep", 500, 100, service("demostale"), true},
      {"a shell running inline code that names the service",
       nul({"/bin/sh", "-c", "demostale --help"}), "sh", "/usr/bin/dash", 500, 100,
       service("demostale"), true},
      {"the word inside a longer name", nul({"/usr/bin/mydemostale"}), "mydemostale",
       "/usr/bin/mydemostale", 500, 100, service("demostale"), true},
      {"the word followed by more letters", nul({"/usr/bin/demostaletool"}), "demostaletool",
       "/usr/bin/demostaletool", 500, 100, service("demostale"), true},
      // Names that are the service's.
      {"exim4 for exim", nul({"/usr/sbin/exim4", "-bd"}), "exim4", "/usr/sbin/exim4", 500, 100, exim,
       false},
      {"a retitled sshd for ssh", nul({"sshd: /usr/sbin/sshd -D [listener] 0 of 10-100 startups"}),
       "sshd", std::nullopt, 500, 100, ssh, false},
      {"php-fpm8.2 for php-fpm", nul({"php-fpm: master process (/etc/php/8.2/fpm/php-fpm.conf)"}),
       "php-fpm8.2", "/usr/sbin/php-fpm8.2", 500, 100, fpm, false},
      {"python -m with the service's module", nul({"python3", "-m", "demostale"}), "python3",
       "/usr/bin/python3.11", 500, 100, service("demostale"), false},
  };
  pid_t pid = 200;
  for (const auto& c : cases) {
    Verdict v = judge_case(c, ++pid);
    EXPECT_TRUE(v.running) << c.what;
    EXPECT_EQ(v.stale, c.stale) << c.what << " (" << v.what_runs << ")";
  }
}

TEST(ServiceNames, WordBoundedMatch) {
  struct {
    const char* name;
    const char* word;
    bool names;
  } cases[] = {
      {"exim4", "exim", true},         {"apache2", "apache", true},     {"sshd", "ssh", true},
      {"php-fpm", "php", true},        {"php-fpm", "fpm", true},        {"php-fpm8.2", "php-fpm", true},
      {"python3.11", "python", true},  {"DemoStale-daemon", "demostale", true},
      {"demostale.py", "demostale", true}, {"nginx", "nginx", true},
      {"mydemo", "demo", false},       {"demonstrate", "demo", false},  {"eximx", "exim", false},
      {"sshdx", "ssh", false},         {"", "demo", false},             {"demo", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_service(c.name, c.word), c.names) << c.name << " for " << c.word;
}

// The status passes over a log watcher's command line even when it sits on
// the file's PID; the stop reads the same verdict and leaves it alone.
TEST_F(StalePidFile, IgnoredCommandLineIsMarked) {
  Case c{"", nul({"tail", "-f", "/var/log/demostale/out.log"}), "tail", "/usr/bin/tail", 100, 500,
         service("demostale"), false};
  Verdict v = judge_case(c, 4244);
  EXPECT_TRUE(v.running);
  EXPECT_FALSE(v.stale);
  EXPECT_TRUE(v.ignored) << v.what_runs;
  Case d{"", nul({"/usr/sbin/demostale"}), "demostale", "/usr/sbin/demostale", 100, 500,
         service("demostale"), false};
  EXPECT_FALSE(judge_case(d, 4245).ignored);
}

TEST_F(StalePidFile, WhatRunsNamesTheExecutableAndCommandLine) {
  Case c{"", std::string("sleep\0" "600\0", 10), "sleep", "/usr/bin/sleep", 500, 100, service("demostale"), true};
  Verdict v = judge_case(c, 4242);
  EXPECT_EQ(v.what_runs, "/usr/bin/sleep (sleep 600)");
}

// A foreign process's command line went into the stale debug line raw: a
// newline in it started a forged log record, an escape sequence reached the
// terminal of --debug.
TEST_F(StalePidFile, WhatRunsIsOneLineWithControlsVisible) {
  Case c{"", nul({"sleep", "600\n[2026-01-01 00:00:00 +0000] info [restartsrv] forged", "\x1b[2J"}), "sleep",
         "/usr/bin/sleep", 500, 100, service("demostale"), true};
  Verdict v = judge_case(c, 4246);
  EXPECT_TRUE(v.stale);
  EXPECT_EQ(v.what_runs, "/usr/bin/sleep (sleep 600^J[2026-01-01 00:00:00 +0000] info [restartsrv] forged ^[[2J)");
}

TEST_F(StalePidFile, UnknownStartTimeTrustsTheFile) {
  halyard_test::spew(proc.dir() / "stat", "cpu  1 2 3 4\n");  // no btime
  Case c{"", std::string("sleep\0", 6), "sleep", "/usr/bin/sleep", 500, 100, service("demostale"), false};
  Verdict v = judge_case(c, 4242);
  EXPECT_TRUE(v.running);
  EXPECT_FALSE(v.stale);
}

TEST_F(StalePidFile, NoProcessIsNotRunning) {
  Verdict v = judge(4243, Content{}, service("demostale"));
  EXPECT_FALSE(v.running);
  EXPECT_FALSE(v.stale);
}

// The file is read without following a link and without blocking on a FIFO.
TEST(PidFileRead, RegularFilesOnly) {
  halyard_test::TempDir dir;
  const std::string file = dir / "svc.pid", link = dir / "link.pid", fifo = dir / "fifo.pid";
  halyard_test::spew(file, "4242\nsecond\n");
  Content c = read(file);
  EXPECT_EQ(c.error, 0);
  EXPECT_EQ(c.pid, 4242);
  EXPECT_EQ(c.first_line, "4242");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(c.mtime.tv_sec, st.st_mtim.tv_sec);

  halyard_test::spew(file, "4294967295\n");
  c = read(file);
  EXPECT_EQ(c.error, 0);
  EXPECT_EQ(c.pid, std::nullopt);
  EXPECT_EQ(c.first_line, "4294967295");

  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  EXPECT_EQ(read(link).error, ELOOP);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read(fifo).error, EINVAL);
  EXPECT_EQ(read(dir / "missing").error, ENOENT);
}

// A thread's ID passed every check made for process IDs and reached kill(),
// which signals the whole process of the thread: the file is refused.
TEST(PidFileRead, ThreadIdIsNoProcessId) {
  halyard_test::TempDir dir;
  const std::string file = dir / "svc.pid";
  std::mutex m;
  std::condition_variable cv;
  pid_t tid = 0;
  bool done = false;
  std::thread t([&] {
    std::unique_lock lock(m);
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return tid != 0; });
  }
  halyard_test::spew(file, std::to_string(tid) + "\n");
  Content c = read(file);
  EXPECT_EQ(c.pid, std::nullopt) << "thread " << tid;
  EXPECT_EQ(c.thread_of, ::getpid());
  EXPECT_EQ(thread_group_of(tid), ::getpid());
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  t.join();

  halyard_test::spew(file, std::to_string(::getpid()) + "\n");
  c = read(file);
  EXPECT_EQ(c.pid, ::getpid());
  EXPECT_EQ(c.thread_of, std::nullopt);
}

// A PID file owned by nobody named a root process: the status took that
// process for the service and the stop sent it TERM. A file that a user other
// than root can write is believed only for that user's own processes,
// whatever the times and names say; the service's own processowner is no
// exception (a site definition with processowner nobody had the stop send
// TERM to a root process named in nobody's file). A file several users can
// write (everyone, a group) is believed for no process.
TEST_F(StalePidFile, FileOthersCanWriteNamesOnlyTheirProcesses) {
  constexpr uid_t kNobody = 65534, kDaemon = 105;
  using Users = std::optional<std::pair<uid_t, uid_t>>;
  const Users root{{0, 0}};
  // The service's own program, started before its file was written: only
  // who can write the file decides.
  const Case daemon{"", nul({"/usr/sbin/demostale"}), "demostale", "/usr/sbin/demostale", 100, 500,
                    service("demostale"), false};
  const Content::Writers root_only{}, nobody{.user = kNobody}, daemon_user{.user = kDaemon},
      everyone{.many = true, .why = "it is writable by every user"},
      two_users{.many = true, .why = "it is owned by nobody and its directory /run/x is owned by daemon"};
  const Identity plain = service("demostale");  // processowner is not part of the judgement
  // Definitions that name the program, as exim's does (its daemon writes its
  // file as root into its user's directory, then changes to that user).
  Identity by_exe = service("demostale");
  by_exe.pid_exe = "^/usr/sbin/demostaled?$";
  Identity by_binary = service("demostale");
  by_binary.binary = "/usr/sbin/demostale";
  Identity by_doomed = service("demostale");
  by_doomed.doomed_names = {"demostale"};
  const char* const program = "/usr/sbin/demostale";
  const char* const other = "/usr/bin/sleep";
  struct {
    const char* what;
    Content::Writers writers;
    Users users;  // real, effective
    const char* exe;
    const Identity& who;
    bool stale;
  } cases[] = {
      {"root's file, root's process", root_only, root, program, plain, false},
      {"root's file, nobody's process", root_only, Users{{kNobody, kNobody}}, program, plain, false},
      {"nobody's file, root's process", nobody, root, program, plain, true},
      {"nobody's file, nobody's process", nobody, Users{{kNobody, kNobody}}, program, plain, false},
      {"nobody's file, a set-user process it started", nobody, Users{{kNobody, 0}}, program, plain, true},
      {"nobody's file, the process's users unknown", nobody, std::nullopt, program, plain, true},
      {"the service owner's file, root's process", daemon_user, root, program, plain, true},
      {"the service owner's file, the owner's process", daemon_user, Users{{kDaemon, kDaemon}}, program, plain, false},
      {"a file everyone can write, root's process", everyone, root, program, plain, true},
      {"a file everyone can write, nobody's process", everyone, Users{{kNobody, kNobody}}, program, plain, true},
      // The daemon as root, before it changes to the user of its directory:
      // its executable is the named program, which that user cannot start
      // as root. Any other root process stays a stranger to the file.
      {"the owner's file, root running the pid_exe program", daemon_user, root, program, by_exe, false},
      {"the owner's file, root running the binary", daemon_user, root, program, by_binary, false},
      {"the owner's file, root running a doomed-name program", daemon_user, root, program, by_doomed, false},
      {"the owner's file, root running another program", daemon_user, root, other, by_exe, true},
      {"the owner's file, root's program unreadable", daemon_user, root, nullptr, by_exe, true},
      {"the owner's file, the program run by root as the owner", daemon_user, Users{{0, kDaemon}}, program, by_exe,
       true},
      {"the owner's file, the program set-user root by the owner", daemon_user, Users{{kDaemon, 0}}, program, by_exe,
       true},
      {"nobody's file, nobody running the program", nobody, Users{{kNobody, kNobody}}, program, by_exe, false},
      {"nobody's file, the service owner running the program", nobody, Users{{kDaemon, kDaemon}}, program, by_exe,
       true},
      {"a file everyone can write, root running the program", everyone, root, program, by_exe, true},
      {"a file everyone can write, root running the binary", everyone, root, program, by_binary, true},
      {"a file two users can write, root running the program", two_users, root, program, by_exe, true},
  };
  pid_t pid = 300;
  for (const auto& c : cases) {
    writers = c.writers;
    Case k = daemon;
    k.who = c.who;
    k.exe = c.exe ? std::optional<std::string>(c.exe) : std::nullopt;
    users = c.users;
    Verdict v = judge_case(k, ++pid);
    EXPECT_TRUE(v.running) << c.what;
    EXPECT_EQ(v.stale, c.stale) << c.what;
    EXPECT_EQ(v.foreign_writers.has_value(), c.stale) << c.what;
  }
}

// Who besides root can write a PID file or put another in its place. A file
// root owns but anyone may write (0666) was believed: any user could name a
// root process in it and have it signalled.
TEST(PidFileWriters, FromTheFileAndItsDirectory) {
  constexpr uid_t kNobody = 65534, kDaemon = 1;  // daemon has its own group (gid 1); nogroup and staff are no user's
  constexpr gid_t kDaemonGroup = 1, kStaff = 50, kNogroup = 65534;
  ASSERT_EQ(Halyard::PwUtils::name_of_uid(kDaemon), std::optional<std::string>("daemon")) << "fixture accounts";
  auto st = [](uid_t uid, gid_t gid, mode_t mode) {
    struct stat s {};
    s.st_uid = uid;
    s.st_gid = gid;
    s.st_mode = mode;
    return s;
  };
  const struct stat run_dir = st(0, 0, S_IFDIR | 0755);
  struct {
    const char* what;
    struct stat file;
    std::optional<struct stat> dir;  // none: it could not be examined
    bool many;
    std::optional<uid_t> user;
  } cases[] = {
      {"root's 0644 in root's 0755", st(0, 0, S_IFREG | 0644), run_dir, false, std::nullopt},
      {"root's 0666", st(0, 0, S_IFREG | 0666), run_dir, true, std::nullopt},
      {"root's 0664, group root", st(0, 0, S_IFREG | 0664), run_dir, false, std::nullopt},
      {"root's 0664, group staff", st(0, kStaff, S_IFREG | 0664), run_dir, true, std::nullopt},
      {"root's 0664, group nogroup", st(0, kNogroup, S_IFREG | 0664), run_dir, true, std::nullopt},
      {"root's 0664, daemon's own group", st(0, kDaemonGroup, S_IFREG | 0664), run_dir, false, kDaemon},
      {"nobody's 0644", st(kNobody, kNogroup, S_IFREG | 0644), run_dir, false, kNobody},
      // Debian's exim4 writes root's file into /run/exim4, Debian-exim's.
      {"root's in daemon's 0750", st(0, 0, S_IFREG | 0644), st(kDaemon, kDaemonGroup, S_IFDIR | 0750), false, kDaemon},
      {"daemon's in daemon's", st(kDaemon, kDaemonGroup, S_IFREG | 0644), st(kDaemon, kDaemonGroup, S_IFDIR | 0755),
       false, kDaemon},
      // A directory root:bind 0775, a file bind's.
      {"daemon's in root's 0775 of daemon's group", st(kDaemon, kDaemonGroup, S_IFREG | 0644),
       st(0, kDaemonGroup, S_IFDIR | 0775), false, kDaemon},
      {"nobody's in daemon's", st(kNobody, kNogroup, S_IFREG | 0644), st(kDaemon, kDaemonGroup, S_IFDIR | 0755), true,
       std::nullopt},
      {"root's in a sticky 1777", st(0, 0, S_IFREG | 0644), st(0, 0, S_IFDIR | 01777), false, std::nullopt},
      {"root's in 0777", st(0, 0, S_IFREG | 0644), st(0, 0, S_IFDIR | 0777), true, std::nullopt},
      {"root's in 0775 of staff", st(0, 0, S_IFREG | 0644), st(0, kStaff, S_IFDIR | 0775), true, std::nullopt},
      {"root's in a sticky 1775 of staff", st(0, 0, S_IFREG | 0644), st(0, kStaff, S_IFDIR | 01775), false,
       std::nullopt},
      {"root's in a directory that cannot be examined", st(0, 0, S_IFREG | 0644), std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto w = writers_of(c.file, c.dir ? &*c.dir : nullptr, "/run/x");
    EXPECT_EQ(w.many, c.many) << c.what << ": " << w.why;
    EXPECT_EQ(w.user, c.user) << c.what << ": " << w.why;
    EXPECT_EQ(w.why.empty(), !c.many && !c.user) << c.what << ": " << w.why;
  }
}

// read() judges the file it opened and the directory it lies in.
TEST(PidFileRead, NotesWhoElseCanWrite) {
  halyard_test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string file = dir / "svc.pid";
  halyard_test::spew(file, "4242\n");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  Content c = read(file);
  if (::geteuid() == 0) {
    EXPECT_FALSE(c.writers.many) << c.writers.why;
    EXPECT_EQ(c.writers.user, std::nullopt) << c.writers.why;
  } else {
    EXPECT_EQ(c.writers.user, ::geteuid()) << c.writers.why;
  }
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  c = read(file);
  EXPECT_TRUE(c.writers.many);
  EXPECT_EQ(c.writers.why, "it is writable by every user");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  c = read(file);
  EXPECT_TRUE(c.writers.many);
  EXPECT_EQ(c.writers.why, "its directory " + dir.path() + " is writable by every user");
}

// A file dated after the current time (the clock was stepped back since it
// was written) passed the time test for every process: a reused PID was
// always believed. Its date now says nothing; the look of the process decides.
TEST_F(StalePidFile, FileDatedAfterNowIsJudgedByLookAlone) {
  const long long ahead = static_cast<long long>(::time(nullptr)) + 3600 - kBoot;  // seconds after boot
  const Case cases[] = {
      {"an unrelated process", std::string("sleep\0" "600\0", 10), "sleep", "/usr/bin/sleep", 100, ahead,
       service("demostale"), true},
      {"the service's program", nul({"/usr/sbin/demostaled", "--fork"}), "demostaled", "/usr/sbin/demostaled", 100,
       ahead, service("demostale"), false},
  };
  pid_t pid = 400;
  for (const auto& c : cases) {
    Verdict v = judge_case(c, ++pid);
    EXPECT_TRUE(v.running) << c.what;
    EXPECT_TRUE(v.dated_ahead) << c.what;
    EXPECT_EQ(v.stale, c.stale) << c.what;
  }
  Case past = cases[0];
  past.written_after_boot = 500;  // written after the process started: believed
  Verdict v = judge_case(past, ++pid);
  EXPECT_FALSE(v.dated_ahead);
  EXPECT_FALSE(v.stale);
}

// A zombie under the file's PID counted as running: the status said up and a
// stop that had ended the daemon said it was still up.
TEST_F(StalePidFile, EndedProcessIsNotRunning) {
  const Case daemon{"", nul({"/usr/sbin/demostale"}), "demostale", "/usr/sbin/demostale", 100, 500,
                    service("demostale"), false};
  pid_t pid = 500;
  for (char s : {'Z', 'X', 'x'}) {
    state = s;
    EXPECT_FALSE(judge_case(daemon, ++pid).running) << s;
    EXPECT_FALSE(runs(pid)) << s;
  }
  for (char s : {'S', 'R', 'D', 'T', 't', 'I'}) {
    state = s;
    EXPECT_TRUE(judge_case(daemon, ++pid).running) << s;
    EXPECT_TRUE(runs(pid)) << s;
  }
  EXPECT_FALSE(runs(4999));  // no such process

  // A main thread that has ended while another thread runs: the process
  // runs, and the running thread shows what it is.
  state = 'Z';
  for (const char* task : {"560", "561"}) std::filesystem::create_directories(proc.dir() / ("560/task/" + std::string(task)));
  halyard_test::spew(proc.dir() / "560/task/560/stat", "560 (demostale) Z 1 560 0 0 -1 0\n");
  halyard_test::spew(proc.dir() / "560/task/561/stat", "561 (demostale) S 1 560 0 0 -1 0\n");
  halyard_test::spew(proc.dir() / "560/task/561/cmdline", nul({"/usr/sbin/demostale", "--threads"}));
  Verdict v = judge_case(daemon, 560);
  EXPECT_TRUE(v.running);
  EXPECT_TRUE(runs(560));
  EXPECT_NE(v.what_runs.find("/usr/sbin/demostale --threads"), std::string::npos) << v.what_runs;
  // Every thread ended: it has ended.
  halyard_test::spew(proc.dir() / "560/task/561/stat", "561 (demostale) X 1 560 0 0 -1 0\n");
  EXPECT_FALSE(runs(560));
  EXPECT_FALSE(judge(560, Content{}, service("demostale")).running);
}

// `sh -s WORD` reads its script from standard input: WORD is a positional
// parameter, and `(... | sh -s demostale)` was taken for the service.
TEST_F(StalePidFile, InterpreterWithoutScriptFileIsNotTheService) {
  const struct {
    std::string cmdline;
    const char* comm;
    bool stale;
  } cases[] = {
      {nul({"sh", "-s", "demostale"}), "sh", true},
      {nul({"/bin/bash", "-s", "demostale", "--fork"}), "bash", true},
      {nul({"bash", "-xs", "demostale"}), "bash", true},
      {nul({"/bin/sh", "-ec", "demostale", "demostale"}), "sh", true},
      {nul({"/bin/sh"}), "sh", true},
      {nul({"perl", "-le", "sleep 600", "demostale"}), "perl", true},
      {nul({"python3", "-", "demostale"}), "python3", true},
      // A script file still names the process.
      {nul({"/bin/sh", "-e", "/usr/sbin/demostale"}), "sh", false},
      {nul({"/usr/bin/python3", "-s", "/usr/sbin/demostale"}), "python3", false},  // python's -s is no stdin
      {nul({"perl", "-s", "/usr/sbin/demostale", "-x"}), "perl", false},
  };
  pid_t pid = 600;
  for (const auto& c : cases) {
    Case k{"", c.cmdline, c.comm, "/usr/bin/dash", 500, 100, service("demostale"), c.stale};
    Verdict v = judge_case(k, ++pid);
    EXPECT_EQ(v.stale, c.stale) << v.what_runs;
  }
}

// Only the executable the kernel names counts as the service's program: a
// process's argv[0], its name or an interpreter's script say nothing that
// root controls.
TEST(ServiceProgram, OnlyTheExecutableCounts) {
  const struct {
    const char* what;
    std::string exe;
    Identity who;
    bool want;
  } cases[] = {
      {"the binary", "/usr/sbin/demod", {.service = "demo", .binary = "/usr/sbin/demod"}, true},
      {"another program", "/usr/bin/python3.11", {.service = "demo", .binary = "/usr/sbin/demod"}, false},
      {"the pattern", "/opt/demo/bin/demod", {.service = "demo", .pid_exe = "^/opt/demo/bin/"}, true},
      // A definition that names the pattern decides by it alone.
      {"the binary beside another pattern", "/usr/sbin/demod",
       {.service = "demo", .pid_exe = "^/opt/demo/", .binary = "/usr/sbin/demod"}, false},
      {"a doomed name", "/usr/libexec/demo-worker", {.service = "demo", .doomed_names = {"demo-worker"}}, true},
      {"a doomed name only in the path", "/usr/libexec/demo-worker/sleep",
       {.service = "demo", .doomed_names = {"demo-worker"}}, false},
      // The service word is every process's to take.
      {"the service word alone", "/usr/sbin/demo", {.service = "demo"}, false},
      {"nothing readable", "", {.service = "demo", .pid_exe = ".*"}, false},
      {"a broken pattern", "/usr/sbin/demod", {.service = "demo", .pid_exe = "(unclosed"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(runs_service_program(c.exe, c.who), c.want) << c.what;
}

// A root service's daemon died and its PID went to `nobody` running
// `exec -a demostaled sleep 600`: the status called it the service running as
// nobody, and a stop would have signalled it. A name the process gave itself
// (argv[0], or its short name through prctl) counts only for processes of
// root or the service's owner; where the definition names the program, only
// the executable counts, whoever runs it.
TEST_F(StalePidFile, SelfSetNameCountsOnlyForRootOrTheOwner) {
  constexpr uid_t kNobody = 65534, kOwner = 105;
  using Users = std::optional<std::pair<uid_t, uid_t>>;
  const Users root{{0, 0}}, nobody{{kNobody, kNobody}}, owner{{kOwner, kOwner}};
  Identity plain = service("demostale");
  Identity owned = service("demostale");
  owned.owner = kOwner;
  Identity by_exe = service("demostale");
  by_exe.pid_exe = "^/usr/sbin/demostaled$";
  Identity by_binary = service("demostale");
  by_binary.binary = "/usr/sbin/demostaled";
  Identity by_doomed = service("demostale");
  by_doomed.doomed_names = {"demostaled"};
  Identity by_pattern = service("demostale");
  by_pattern.doomed_pattern = "^demostaled";
  const std::string forged = nul({"demostaled", "600"});
  const struct {
    const char* what;
    std::string cmdline;
    const char* comm;
    const char* exe;
    Users users;
    Identity who;
    bool stale;
  } cases[] = {
      {"nobody's sleep as argv[0] demostaled", forged, "sleep", "/usr/bin/sleep", nobody, plain, true},
      {"nobody's sleep renamed by prctl", nul({"sleep", "600"}), "demostaled", "/usr/bin/sleep", nobody, plain, true},
      {"nobody's interpreter running a demostale script", nul({"/bin/sh", "/tmp/demostale"}), "sh", "/usr/bin/dash",
       nobody, plain, true},
      {"nobody's sleep matching the doomed pattern", forged, "sleep", "/usr/bin/sleep", nobody, by_pattern, true},
      {"a set-user process nobody started", forged, "sleep", "/usr/bin/sleep", Users{{kNobody, 0}}, plain, true},
      {"the process's users unknown", forged, "sleep", "/usr/bin/sleep", std::nullopt, plain, true},
      {"the owner's process of a service without an owner", forged, "sleep", "/usr/bin/sleep", owner, plain, true},
      // Root's and the owner's processes go by their names where nothing
      // names the program.
      {"root's process named demostaled", forged, "sleep", "/usr/bin/sleep", root, plain, false},
      {"root's process matching the doomed pattern", forged, "sleep", "/usr/bin/sleep", root, by_pattern, false},
      {"the owner's process named demostaled", forged, "sleep", "/usr/bin/sleep", owner, owned, false},
      {"root's process running as the owner", forged, "sleep", "/usr/bin/sleep", Users{{0, kOwner}}, owned, false},
      // A named program is told by the executable alone, even for root.
      {"root's sleep named like pid_exe's program", forged, "demostaled", "/usr/bin/sleep", root, by_exe, true},
      {"root's sleep named like the binary", forged, "demostaled", "/usr/bin/sleep", root, by_binary, true},
      {"root's sleep named like a doomed name", forged, "demostaled", "/usr/bin/sleep", root, by_doomed, true},
      {"nobody running the pid_exe program", nul({"/usr/sbin/demostaled"}), "demostaled", "/usr/sbin/demostaled",
       nobody, by_exe, false},
      {"nobody running the binary", nul({"x"}), "x", "/usr/sbin/demostaled", nobody, by_binary, false},
      {"nobody running a doomed-name program", nul({"x"}), "x", "/usr/sbin/demostaled", nobody, by_doomed, false},
  };
  pid_t pid = 700;
  for (const auto& c : cases) {
    users = c.users;
    Verdict v = judge_case({c.what, c.cmdline, c.comm, c.exe, 500, 100, c.who, c.stale}, ++pid);
    EXPECT_TRUE(v.running) << c.what;
    EXPECT_EQ(v.stale, c.stale) << c.what << " (" << v.what_runs << ")";
  }
}
