#include "Halyard/Kill/Single.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "Halyard/Sys/Fd.hpp"

namespace Halyard::Kill::Single {

int kill_and_reap(pid_t pid, double grace) {
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  // Poll with a short, growing pause: most children end within milliseconds
  // of TERM, and a fixed long sleep would make every time-out slower.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(grace, 0.0));
  long pause_ns = 1'000'000;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) break;
    struct timespec ts {0, pause_ns};
    ::nanosleep(&ts, nullptr);
    pause_ns = std::min(pause_ns * 2, 50'000'000L);
  }
  ::kill(pid, SIGKILL);
  return Sys::wait_for(pid);
}

}  // namespace Halyard::Kill::Single
