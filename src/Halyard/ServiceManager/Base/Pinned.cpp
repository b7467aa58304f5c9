// The processes that are the service at one moment, pinned (PID and start
// time): a stop or a restart is judged by whether they still run, also when
// the status can no longer see them (the init script removed the PID file of
// a daemon that ignored its TERM).
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <thread>

#include "Halyard/Sys/Fd.hpp"

#include "Halyard/Regex.hpp"
#include "Halyard/ServiceManager/Base.hpp"

namespace Halyard::ServiceManager {
namespace {

// A process whose command line is longer than this is named by its start.
constexpr size_t kCommandShown = 200;

// Not running covers a zombie, and only a whole thread group that has ended:
// a daemon whose main thread called pthread_exit() shows Z but runs on.
bool ended(const Proc::PID& p) { return !p.is_running(); }

}  // namespace

std::vector<Proc::PID> Base::_pin_shown_processes(const std::string& status) {
  // Every status text names its processes as "with PID N".
  static const Regex re(R"(\bwith PID ([0-9]+)\b)");
  std::vector<Proc::PID> pins;
  for (const auto& m : re.search_all(status)) {
    try {
      Proc::PID p(m.group(1));
      bool seen = false;
      for (const auto& q : pins) seen = seen || q.pid() == p.pid();
      if (!seen) pins.push_back(std::move(p));
    } catch (const Exception&) {
      // Gone already, or not a process number: nothing to pin.
    }
  }
  return pins;
}

std::vector<Proc::PID> Base::_still_running(const std::vector<Proc::PID>& pins) {
  std::vector<Proc::PID> alive;
  for (const auto& p : pins)
    if (!ended(p)) alive.push_back(p);
  return alive;
}

void Base::_end_pinned(const std::vector<Proc::PID>& pins, double grace) {
  // A descriptor opened while the pin still matches refers to that very
  // process, whatever number it has by the time a signal is sent.
  std::vector<Sys::UniqueFd> fds;
  for (const auto& p : pins) {
    Sys::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, p.pid(), 0)));
    if (!fd || ended(p)) continue;
    ::syscall(SYS_pidfd_send_signal, fd.get(), SIGTERM, nullptr, 0);
    fds.push_back(std::move(fd));
  }
  if (fds.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace);
  while (!_still_running(pins).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& fd : fds) ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
}

std::string Base::_describe_pinned(const std::vector<Proc::PID>& pins) {
  std::string text;
  for (Proc::PID p : pins) {
    std::string cmd;
    try {
      for (const auto& w : p.cmdline()) cmd += (cmd.empty() ? "" : " ") + w;
    } catch (const Exception&) {
      continue;  // ended meanwhile
    }
    if (cmd.size() > kCommandShown) cmd = cmd.substr(0, kCommandShown) + "…";
    text += service() + " (" + cmd + ") is still running with PID " + std::to_string(p.pid()) +
            ", the process that was the service before the stop\n";
  }
  return text;
}

void Base::_wait_for_pinned_to_end(const std::vector<Proc::PID>& pins) {
  if (pins.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(PINNED_EXIT_WAIT);
  bool first = true;
  while (!_still_running(pins).empty() && std::chrono::steady_clock::now() < deadline) {
    if (first) debug("Waiting for the old process of", service(), "to end");
    first = false;
    std::this_thread::sleep_for(std::chrono::duration<double>(PINNED_POLL_INTERVAL));
  }
}

}  // namespace Halyard::ServiceManager
