#include "Halyard/Sys/Setsid.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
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

void flush_all() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

}  // namespace

pid_t full_daemonize(const Options& options) {
  // Buffered output is written once, by the process that produced it.
  flush_all();
  std::optional<ScopedSignal> chld;
  if (options.keep_parent) chld.emplace(SIGCHLD, SIG_DFL);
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
  pid_t final_child = fork_or_throw();
  if (final_child > 0) {
    int code = options.keep_parent ? exit_code_of(wait_for(final_child)) : 0;
    ::_exit(code);
  }
  return 0;
}

}  // namespace Halyard::Sys::Setsid
