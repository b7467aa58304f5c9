#include "Halyard/ServiceManager/Manager/Initd.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "Halyard/ChildErrorStringifier.hpp"
#include "Halyard/Env.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/Kill.hpp"
#include "Halyard/Proc/CGroup.hpp"
#include "Halyard/Proc/PidFile.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/RestartSrv/Initd.hpp"
#include "Halyard/RestartSrv/Legacy.hpp"
#include "Halyard/RestartSrv/Startup.hpp"
#include "Halyard/RestartSrv/Systemd.hpp"
#include "Halyard/ServiceManager/Base.hpp"
#include "Halyard/Sys/Fd.hpp"
#include "Halyard/Term/Visible.hpp"

namespace Halyard::ServiceManager::Manager {
namespace {

bool is_regular(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

[[noreturn]] void pidfile_failure(Base& svc, const std::string& pidfile, int err) {
  throw Exception::create_raw("Generic", "The service \"" + svc.service() + "\" has a PID file \"" + pidfile +
                                             "\" that could not be read: " + errno_text(err));
}

}  // namespace

Initd::Initd(std::string service, bool executed_by_systemd, bool wipe_startup_log)
    : service_(std::move(service)), executed_by_systemd_(executed_by_systemd), wipe_startup_log_(wipe_startup_log) {}

const std::optional<std::string>& Initd::init_script() {
  if (!init_script_) init_script_ = RestartSrv::getinitfile(service_);
  return *init_script_;
}

int Initd::run(Base& svc, bool wipe, const std::vector<std::string>& command) {
  RestartSrv::logged_startup(svc.service_name(), wipe, command, {.wait = true});
  int status = Global::last_child_status();
  return status;
}

std::vector<std::string> Initd::binary_command(Base& svc, const std::optional<std::vector<std::string>>& args) {
  if (!svc.service_binary() || svc.service_binary()->empty()) {
    const bool own = svc.is_halyard_service().value_or(0) != 0;
    throw Exception::create_raw(
        "Generic", "The service \"" + svc.service() + "\" cannot be run: it has " +
                       (own ? std::string("no program") : "neither an init script in \"" + RestartSrv::Initd::init_d_dir() +
                                                              "\" nor a program") +
                       " (its \"service_binary\" is not set, and no program named \"" + svc.service() +
                       "\" was found).");
  }
  std::vector<std::string> cmd{*svc.service_binary()};
  if (args) cmd.insert(cmd.end(), args->begin(), args->end());
  return cmd;
}

void Initd::verify_startable(Base& svc) {
  if (svc.is_halyard_service().value_or(0) || !init_script()) (void)binary_command(svc, svc.startup_args());
}

std::optional<Initd::GeneratedUnit> Initd::generated_unit_left_active() {
  // systemd itself runs this tool for the unit: asking it to stop the unit
  // from inside would wait for ourselves.
  if (executed_by_systemd_ || !init_script()) return std::nullopt;
  auto p = RestartSrv::Systemd::get_unit_properties(service_,
                                                    {"SourcePath", "ActiveState", "SubState", "ControlGroup"});
  if (p["SourcePath"] != *init_script()) return std::nullopt;
  const std::string unit = RestartSrv::Systemd::unit_name(service_);
  const std::string state = p["ActiveState"];
  // Not known to be at rest: the stop goes ahead, and is judged afterwards.
  if (state.empty()) return GeneratedUnit{"the state of the unit " + unit + " could not be read", false};
  if (state == "inactive" || state == "failed") return std::nullopt;
  std::string text = "the unit " + unit + " that systemd made from " + *init_script() + " is " + state;
  if (!p["SubState"].empty() && p["SubState"] != state) text += " (" + p["SubState"] + ")";
  // The daemon may run in the unit although the tool cannot see it (its PID
  // file is unknown): only a unit whose processes have all exited is empty.
  const auto pids = Proc::CGroup::processes(p["ControlGroup"]);
  return GeneratedUnit{text, p["SubState"] == "exited" && pids && pids->empty()};
}

std::optional<std::string> Initd::generated_unit_failed() {
  if (executed_by_systemd_ || !init_script()) return std::nullopt;
  auto p = RestartSrv::Systemd::get_unit_properties(service_, {"SourcePath", "ActiveState"});
  if (p["SourcePath"] != *init_script() || p["ActiveState"] != "failed") return std::nullopt;
  return RestartSrv::Systemd::unit_name(service_);
}

std::optional<std::string> Initd::needs_stop(Base& svc) {
  auto unit = generated_unit_left_active();
  if (!unit) return std::nullopt;
  svc.debug("The stop is needed:", unit->text, "while the daemon is down");
  return unit->text;
}

// The script's start is handed to systemd (Debian's LSB functions do so), and
// systemd takes a unit that is still active for started: the daemon would
// never come back after it died. Such a unit is reset first, but only when
// nothing runs in it: the script's stop could miss a daemon the tool cannot
// see (generated units stop the main process only), and the start would then
// add a second one.
void Initd::reset_generated_unit(Base& svc) {
  auto unit = generated_unit_left_active();
  if (!unit || svc.is_up()) return;
  if (!unit->empty) {
    svc.debug("Not resetting", unit->text + ": it is not known to hold no process");
    return;
  }
  svc.debug("Resetting", unit->text, "while the daemon is down");
  if (!RestartSrv::Systemd::stop_unit_quietly(service_)) {
    svc.warn("The system failed to reset " + unit->text + ".");
  }
}

bool Initd::start(Base& svc) {
  svc.debug("Starting", svc.service(), "without systemd");
  reset_generated_unit(svc);
  std::vector<std::string> command;
  if (svc.is_halyard_service().value_or(0)) {
    if (svc.pidfile() && is_regular(*svc.pidfile())) ::unlink(svc.pidfile()->c_str());
    Env::set_safe_path();
    command = binary_command(svc, svc.startup_args());
  } else if (init_script()) {
    svc.debug("Using the init script", *init_script(), "for", svc.service());
    command = {*init_script(), "start"};
  } else {
    svc.debug("There is no init script for", svc.service());
    command = binary_command(svc, svc.startup_args());
  }
  int ec = run(svc, wipe_startup_log_, command);
  if (ec == 0) {
    svc.debug("Started", svc.service());
  } else {
    ChildErrorStringifier why(ec);
    svc.warn("The service \"" + svc.service() + "\" failed to start with \"" + joined(command) +
             "\": " + why.autopsy().value_or("unknown status"));
    svc.note_failure_reason("start", "\"" + joined(command) + "\" " + why.autopsy().value_or("failed"), true);
  }
  return ec == 0;
}

bool Initd::restart(Base& svc) {
  std::vector<std::string> command;
  if (svc.is_halyard_service().value_or(0)) {
    if (svc.pidfile() && is_regular(*svc.pidfile()) && ::unlink(svc.pidfile()->c_str()) != 0) {
      svc.warn("The system failed to remove \"" + *svc.pidfile() + "\": " + errno_text(errno));
    }
    Env::set_safe_path();
    command = binary_command(svc, svc.restart_args());
  } else if (init_script()) {
    command = {*init_script(), "start"};
  } else {
    svc.warn("The service \"" + svc.service() + "\" has no init script.");
    command = binary_command(svc, svc.restart_args());
  }
  int ec = run(svc, wipe_startup_log_, command);
  if (ec == 0) svc.debug("Restarted", svc.service());
  return ec == 0;
}

bool Initd::reload(Base& svc) {
  if (!init_script()) return true;
  int ec = run(svc, wipe_startup_log_, {*init_script(), "reload"});
  if (ec == 0 && (svc.verbose() != 0 || svc.is_debug_enabled())) svc.info("The service \"" + svc.service() + "\" was reloaded.");
  return ec == 0;
}

bool Initd::stop_by_pidfile(Base& svc) {
  const std::string pidfile = *svc.pidfile();
  const auto content = Proc::PidFile::read(pidfile);
  if (content.error == ELOOP || content.error == EINVAL) {
    svc.warn("The PID file \"" + pidfile + "\" of \"" + svc.service() +
             "\" is a link or not a regular file; nothing was signalled.");
    return false;
  }
  if (content.error) pidfile_failure(svc, pidfile, content.error);
  if (content.first_line.empty()) return false;
  if (content.thread_of) {
    svc.warn("The PID file \"" + pidfile + "\" of \"" + svc.service() + "\" names a thread of the process " +
             std::to_string(*content.thread_of) + ", not a process; nothing was signalled.");
    return false;
  }
  // Only a valid process number is signalled (a wider number narrowed to
  // pid_t could address every process or a process group); never this tool,
  // its callers or init.
  if (!content.pid) {
    svc.warn("The PID file \"" + pidfile + "\" of \"" + svc.service() +
             "\" does not hold a valid process number; nothing was signalled.");
    return false;
  }
  const pid_t pid = *content.pid;
  auto lineage = Kill::own_lineage();
  if (lineage.count(pid)) {
    svc.warn("The PID file \"" + pidfile + "\" of \"" + svc.service() + "\" names this tool or its caller; ignored.");
    return false;
  }
  // Pinned before it is judged: should the process end and its number be
  // given to another one meanwhile, the signal below reaches nobody. The
  // kernel refuses to pin anything but a process's main thread; only a
  // kernel without process descriptors (ENOSYS) is left to plain kill().
  const int raw_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const int pin_errno = raw_fd < 0 ? errno : 0;
  Sys::UniqueFd pinned(raw_fd);
  if (!pinned && pin_errno != ENOSYS) {
    if (pin_errno != ESRCH) {
      svc.warn("The process " + std::to_string(pid) + " named by the PID file \"" + pidfile + "\" of \"" +
               svc.service() + "\" could not be pinned (" + errno_text(pin_errno) + "); it was not signalled.");
    }
    return false;
  }
  const auto verdict = Proc::PidFile::judge(pid, content, svc.pidfile_identity());
  if (!verdict.running) return false;
  if (verdict.stale) {
    svc.note_stale_pidfile(pidfile, pid, verdict);
    svc.debug("The process", std::to_string(pid), "named by the stale PID file", pidfile, "was not signalled");
    return false;
  }
  // The status passes over such a process, so the stop does too: what the
  // status calls down is never signalled.
  if (verdict.ignored) {
    svc.debug("The PID file", pidfile, "names the process", std::to_string(pid) + ",", verdict.what_runs +
              ", which is never taken for a service; not signalled");
    return false;
  }
  const std::string proc = Base::PROC_PATH + "/" + std::to_string(pid);
  if (svc.pid_exe()) {
    if (!exists(proc)) return false;
    char buf[4096];
    ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
    if (n < 0) pidfile_failure(svc, pidfile, errno);
    std::string exe(buf, static_cast<size_t>(n));
    static const Regex deleted(R"(^\(deleted\)\s+|\s+\(deleted\)$)");
    exe = deleted.replace(exe, "");
    if (!Regex(*svc.pid_exe()).match(exe)) {
      svc.warn("The PID file \"" + pidfile + "\" of \"" + svc.service() + "\" names a process running \"" +
               Term::visible_line(exe) + "\", which is not the service's program; it was not signalled.");
      return false;
    }
  }
  // Without a descriptor the number is checked once more right before the
  // signal: still a main thread, still the process that was judged.
  auto same_process = [&] {
    const auto group = Proc::PidFile::thread_group_of(pid);
    return verdict.start_ticks && Proc::PidFile::start_ticks(pid) == verdict.start_ticks && (!group || *group == pid);
  };
  if (pinned) {
    if (::syscall(SYS_pidfd_send_signal, pinned.get(), SIGTERM, nullptr, 0) != 0) return false;
  } else {
    if (!same_process()) {
      svc.debug("The process", std::to_string(pid), "of", svc.service(), "changed before the signal; not signalled");
      return false;
    }
    if (::kill(pid, SIGTERM) != 0) return false;
  }
  // The descriptor turns readable when the process ends; without one the
  // number is watched, and a new start time under it also means the end.
  auto ended = [&](int wait_ms) {
    if (pinned) {
      struct pollfd p {pinned.get(), POLLIN, 0};
      int r = ::poll(&p, 1, wait_ms);
      return r > 0;
    }
    // A zombie has ended too: only its parent's wait removes it.
    if (!Proc::PidFile::runs(pid) || !same_process()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    return !Proc::PidFile::runs(pid) || !same_process();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(PID_STOP_WAIT);
  const int poll_ms = std::max(1, static_cast<int>(PID_STOP_POLL * 1000));
  if (ended(0)) {
    svc.debug("The process", std::to_string(pid), "of", svc.service(), "has ended");
    return true;
  }
  svc.debug("Waiting for the process", std::to_string(pid), "of", svc.service(), "to end");
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (ended(static_cast<int>(std::clamp<long long>(left.count(), 0, poll_ms)))) {
      svc.debug("The process", std::to_string(pid), "of", svc.service(), "has ended");
      return true;
    }
  }
  return ended(0);
}

bool Initd::stop(Base& svc) {
  int successes = 0;
  if (svc.is_halyard_service().value_or(0)) {
    Env::set_safe_path();
    if (svc.shutdown_args() && !svc.shutdown_args()->empty()) {
      if (run(svc, false, binary_command(svc, svc.shutdown_args())) == 0) {
        svc.debug("Stopped", svc.service(), "with its shutdown arguments");
        ++successes;
      }
    }
  } else if (init_script()) {
    if (run(svc, false, {*init_script(), "stop"}) == 0) ++successes;
  }

  bool handled_by_pid = false;
  if (svc.pidfile() && exists(*svc.pidfile()) && stop_by_pidfile(svc)) {
    ++successes;
    handled_by_pid = true;
  }

  if (!handled_by_pid && svc.doomed_rules() && !svc.doomed_rules()->empty()) {
    svc.debug("Terminating the processes of", svc.service(), "by their rules");
    if (RestartSrv::doomedprocess(*svc.doomed_rules(), svc.is_debug_enabled(), 0, svc.doomed_owners())) {
      if (successes == 0) svc.debug("Terminated the processes of", svc.service());
      ++successes;
    }
  }
  if (svc.kill_apps_on_ports().value_or(0)) ++successes;
  if (successes == 0) svc.info("Nothing was found to stop for the service \"" + svc.service() + "\".");
  reset_generated_unit(svc);
  return true;
}

}  // namespace Halyard::ServiceManager::Manager
