#include "Halyard/Sys/Setsid.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <optional>

#include "Halyard/Exception.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/Sys/Fd.hpp"
#include "Halyard/Sys/Signals.hpp"

namespace Halyard::Sys::Setsid {
namespace {

pid_t fork_or_throw() {
  pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    throw Exception::create("IO::ForkError", {{"error", errno_text(err)}, {"errno", err}});
  }
  return pid;
}

int exit_code_of(int status) {
  if (status < 0) return 1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// The command the intermediate waits for; 0 until it is forked.
volatile sig_atomic_t waited_command = 0;

// How long the command's group has after TERM before it gets KILL.
constexpr int END_GRACE_MS = 5000;

// The intermediate process of a waited-for command leads the command's
// process group, and the group ends with it: TERM first, so that an init
// script can clean up; KILL to what is left once the command is gone or the
// grace time is over, since a script that ignores TERM (or a child of it that
// does) would otherwise act beside the next run. A daemon the command put in
// the background without a session of its own is part of the group, and
// ends too: the start it belongs to was aborted. The intermediate keeps the
// caller's run lock open until the group is gone (the KILL ends it too), so
// the next run waits for that. Only async-signal-safe calls here.
extern "C" void end_session(int) {
  ::signal(SIGTERM, SIG_IGN);
  ::kill(0, SIGTERM);
  const pid_t command = static_cast<pid_t>(waited_command);
  for (int waited = 0; command > 0 && waited < END_GRACE_MS; waited += 50) {
    const pid_t r = ::waitpid(command, nullptr, WNOHANG);
    if (r == command || (r < 0 && errno == ECHILD)) break;
    struct timespec pause {0, 50 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  ::kill(0, SIGKILL);
  ::_exit(128 + SIGTERM);
}

// The waited-for command must not run on without its caller: the
// intermediate process shares the caller's open files (its run lock among
// them), so a caller ended by TERM or KILL would leave the lock held until
// the command ended, and the command acting beside the next run. The
// intermediate is told of the caller's death and ends the command's group.
void end_with_caller(pid_t caller) {
  struct sigaction sa {};
  sa.sa_handler = end_session;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != caller) end_session(SIGTERM);
}

void flush_all() {
  std::fflush(nullptr);
}

}  // namespace

pid_t full_daemonize(const Options& options) {
  // Buffered output is written once, by the process that produced it.
  flush_all();
  std::optional<ScopedSignal> chld;
  if (options.keep_parent) chld.emplace(SIGCHLD, SIG_DFL);
  const pid_t caller = ::getpid();
  pid_t child = fork_or_throw();
  if (child > 0) {
    // _exit: the caller's exit handlers and static destructors belong to
    // the process that carries on.
    if (!options.keep_parent) ::_exit(0);
    Global::last_child_status() = wait_for(child);
    return child;
  }
  if (::setsid() < 0) {
    const int err = errno;
    throw Exception::create("SystemCallFailed", {{"call", "setsid"}, {"error", errno_text(err)}, {"errno", err}});
  }
  if (options.keep_parent) end_with_caller(caller);
  pid_t final_child = fork_or_throw();
  if (final_child > 0) {
    if (options.keep_parent) waited_command = final_child;
    int code = options.keep_parent ? exit_code_of(wait_for(final_child)) : 0;
    ::_exit(code);
  }
  return 0;
}

}  // namespace Halyard::Sys::Setsid
