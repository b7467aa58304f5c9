#pragma once
// Helpers for tests that need real processes: every process these helpers
// touch is one the test started itself. Programs are copied under a unique
// name, so that a name search can match nothing else on the machine.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.hpp"

namespace halyard_test {

/// Starts `argv` (argv[0] a path) with stdin and stdout on /dev/null.
inline pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

/// Text of /proc/PID/cmdline with NULs as blanks ("" when gone).
inline std::string cmdline_of(pid_t pid) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : s)
    if (c == '\0') c = ' ';
  return s;
}

/// Waits (up to 5 s) until the child's command line contains `text`: after
/// fork it still shows the test binary until exec.
inline bool wait_for_cmdline(pid_t pid, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    if (cmdline_of(pid).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

/// Waits (up to 5 s) until the child's command line begins with `text`: for a
/// shell that execs under another name, whose own command line holds the name.
inline bool wait_for_cmdline_start(pid_t pid, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    if (cmdline_of(pid).starts_with(text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

/// Non-blocking: true once the child has ended (and reaps it).
inline bool child_ended(pid_t pid, int* status = nullptr) {
  int st = 0;
  pid_t r = ::waitpid(pid, &st, WNOHANG);
  if (r == pid && status) *status = st;
  return r == pid || (r < 0 && errno == ECHILD);
}

/// Ends and reaps a child that may still run. A PID that is no longer our
/// unreaped child (ECHILD) may belong to someone else by now: never signalled.
inline void kill_and_reap(pid_t pid) {
  if (pid <= 1) return;
  int st;
  if (::waitpid(pid, &st, WNOHANG) != 0) return;  // reaped now, or not ours any more
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
}

/// Unique copy of /bin/sleep inside `dir`; answers its path.
inline std::string unique_sleep(const TempDir& dir, const std::string& stem = "hysleep") {
  std::string name = stem + std::to_string(::getpid()) + "x" + std::to_string(::rand() % 100000);
  std::string path = dir / name;
  std::filesystem::copy_file("/bin/sleep", path);
  ::chmod(path.c_str(), 0755);
  return path;
}

/// Children that end when the scope ends, whatever the test's outcome.
class Children {
 public:
  ~Children() {
    for (pid_t p : pids_) kill_and_reap(p);
  }
  pid_t add(pid_t pid) {
    pids_.push_back(pid);
    return pid;
  }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace halyard_test
