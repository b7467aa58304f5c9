#include "Halyard/ServiceManager/Manager/Systemd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "Halyard/Exception.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/IO/Callback/Write.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/Proc/CGroup.hpp"
#include "Halyard/PwUtils.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/RestartSrv/Legacy.hpp"
#include "Halyard/RestartSrv/Systemd.hpp"
#include "Halyard/SafeRun/Object.hpp"
#include "Halyard/ServiceManager/Base.hpp"

namespace Halyard::ServiceManager::Manager {

Systemd::Systemd(std::string service, UnitProperties unit, bool executed_by_systemd)
    : service_(std::move(service)), unit_(std::move(unit)), executed_by_systemd_(executed_by_systemd) {
  if (service_.empty()) throw Exception::create("MissingParameter", {{"name", "service"}});
  if (::getppid() == 1) {
    throw Exception::create_raw("Generic", "The systemd adapter cannot drive \"" + service_ +
                                               "\" while systemd itself runs this tool.");
  }
}

bool Systemd::offers(AdapterOp op) const {
  return op == AdapterOp::Reload || op == AdapterOp::RestartAttempt || op == AdapterOp::StatusHelper ||
         op == AdapterOp::ServiceViaSystemd;
}

int Systemd::run_systemctl(const std::vector<std::string>& args, std::string* output, std::string* autopsy,
                           bool* timed_out) {
  std::string sink;
  IO::Callback::Write handle([&](std::string_view data) { sink.append(data); });
  SafeRun::Options o;
  o.program = RestartSrv::Systemd::SYSTEMCTL;
  o.args = args;
  o.stdout_ = SafeRun::Stream(&handle);
  o.stderr_ = SafeRun::Stream(&handle);
  // Actions wait for their job; a job that never ends must not hold the tool.
  if (timed_out) o.timeout = RestartSrv::Systemd::ACTION_TIMEOUT;
  SafeRun::Object run(std::move(o));
  if (output) *output = sink;
  if (autopsy) *autopsy = run.autopsy().value_or("");
  if (timed_out) *timed_out = run.timed_out().has_value();
  return run.CHILD_ERROR();
}

std::string Systemd::systemctl_says(const std::string& output, const std::string& autopsy) {
  // Its first line says what went wrong; the rest points at other commands.
  std::string first;
  size_t from = 0;
  while (first.empty() && from < output.size()) {
    size_t end = output.find('\n', from);
    if (end == std::string::npos) end = output.size();
    first = output.substr(from, end - from);
    while (!first.empty() && (first.back() == '\r' || first.back() == ' ')) first.pop_back();
    from = end + 1;
  }
  if (!first.empty()) return "systemctl: " + first;
  return autopsy.empty() ? std::string("systemctl failed") : autopsy;
}

Systemd::Now Systemd::now() {
  auto p = RestartSrv::Systemd::get_unit_properties(service_,
                                                     {"ActiveState", "SubState", "Result", "Job", "ControlGroup", "KillMode"});
  Now n{p["ActiveState"], p["SubState"], p["Result"], p["Job"], p["KillMode"], std::nullopt};
  if (!n.active.empty()) n.pids = Proc::CGroup::processes(p["ControlGroup"]);
  return n;
}

namespace {

// Whether the process runs the service's program as its owner: the
// identification a process left behind must pass to be taken for the daemon.
bool runs_as_service(Base& svc, pid_t pid) {
  const std::string dir = Base::PROC_PATH + "/" + std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  const auto uid = PwUtils::normalize_to_uid(svc.processowner());
  if (!uid || *uid != st.st_uid) return false;
  if (!svc.pid_exe()) return true;
  char buf[4096];
  const ssize_t len = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (len < 0) return false;
  static const Regex deleted(R"(^\(deleted\)\s+|\s+\(deleted\)$)");
  return Regex(*svc.pid_exe()).match(deleted.replace(std::string(buf, static_cast<size_t>(len)), ""));
}

}  // namespace

void Systemd::keep_service_processes(Base& svc, Now& n) {
  if (!n.pids || n.pids->empty() || (n.active != "inactive" && n.active != "failed")) return;
  if (n.kill_mode == "process") {
    // systemd ended the main process and leaves the rest on purpose (an
    // sshd's open sessions): none of them is the daemon.
    svc.debug("The unit", unit(), "has KillMode=process; the processes left in its control group are not the service");
    n.pids->clear();
  } else if (n.kill_mode == "none") {
    // Nothing was signalled, so the daemon may be among them, next to
    // whatever it started: only a process of the service's own program and
    // owner counts.
    std::erase_if(*n.pids, [&](pid_t pid) { return !runs_as_service(svc, pid); });
  }
}

std::string Systemd::describe(const Now& n) const {
  if (n.active.empty()) return "the state of the unit " + unit() + " could not be read";
  std::string text = "the unit " + unit() + " is " + n.active;
  if (!n.sub.empty() && n.sub != n.active) text += " (" + n.sub + ")";
  if (n.active != "inactive" && n.active != "failed") return text;
  if (!n.pids) {
    text += ", and whether processes are left in its control group could not be read";
  } else if (!n.pids->empty()) {
    text += ", with processes left in its control group: PID";
    for (size_t i = 0; i < n.pids->size(); ++i) text += (i ? ", " : " ") + std::to_string((*n.pids)[i]);
  }
  return text;
}

// Says that a systemctl action ran out of time, with the state it left.
void Systemd::report_time_out(Base& svc, const std::string& action) {
  std::ostringstream limit;
  limit << RestartSrv::Systemd::ACTION_TIMEOUT;
  svc.warn("\"systemctl " + action + "\" of " + unit() + " did not finish within " + limit.str() + " seconds; " +
           describe(now()) + ".");
}

bool Systemd::start(Base& svc) {
  std::string output, autopsy;
  bool late = false;
  int status = run_systemctl({"restart", "--no-ask-password", "--", unit()}, &output, &autopsy, &late);
  if (late) {
    report_time_out(svc, "restart");
    return false;
  }
  if (status != 0) {
    std::string text =
        "systemd failed to start \"" + service_ + "\": " + autopsy + (output.empty() ? "" : "\n" + output);
    // systemctl's own explanation ("Job for ... failed ...") is for the user
    // as much as for the log: shown whether or not standard output is a
    // terminal, on standard error, where diagnostics go; and it is the
    // reason the failure reports.
    if (svc.is_debug_enabled())
      svc.info(text);
    else
      Logger::get()->logger({.message = text, .level = "info", .output = 2, .backtrace = false});
    svc.note_failure_reason("start", systemctl_says(output, autopsy), true);
  } else if (svc.is_debug_enabled()) {
    svc.info("systemd started \"" + service_ + "\".");
  }
  return status == 0;
}

bool Systemd::stop(Base& svc, const std::string& type) {
  bool late = false;
  std::string output, autopsy;
  int status = run_systemctl({"stop", "--", service_ + "." + type}, &output, &autopsy, &late);
  if (late) {
    report_time_out(svc, "stop");
    return false;
  }
  // systemctl's refusal ("Operation refused ... configured to refuse manual
  // start/stop") is the reason a stop fails: the failure says it.
  if (status != 0) svc.note_failure_reason("stop", systemctl_says(output, autopsy));
  svc.debug("systemctl stop", service_ + "." + type, status ? "failed with status " + std::to_string(status) : "succeeded");
  return status == 0;
}

bool Systemd::reload(Base& svc) {
  bool late = false;
  std::string output, autopsy;
  int status = run_systemctl({"reload", "--", unit()}, &output, &autopsy, &late);
  if (late) {
    report_time_out(svc, "reload");
    return false;
  }
  if (status != 0) svc.note_failure_reason("reload", systemctl_says(output, autopsy));
  svc.debug("systemctl reload", unit(), status ? "failed with status " + std::to_string(status) : "succeeded");
  return status == 0;
}

bool Systemd::restart_attempt(Base& svc, int attempt) {
  if (attempt == 1 && svc.doomed_rules() && !svc.doomed_rules()->empty()) {
    svc.debug("Terminating leftover processes of", service_, "before the next attempt");
    RestartSrv::doomedprocess(*svc.doomed_rules(), svc.is_debug_enabled(), 0, svc.doomed_owners());
  }
  return true;
}

std::string Systemd::status_helper(Base& svc) {
  RestartSrv::CheckServiceOptions o;
  o.service = svc.service_name();
  o.user = svc.processowner();
  o.pidfile = svc.pidfile();
  auto type = unit_.find("Type");
  if (type != unit_.end() && type->second == "oneshot") return RestartSrv::check_service(o);
  if (!is_active(svc)) {
    // A unit that was stopped (or is being stopped) may still hold processes
    // (one that ignored the stop, a unit with KillMode=none): those that are
    // the service keep it up. One that is activating is not up yet.
    Now n = now();
    if (n.active != "inactive" && n.active != "failed" && n.active != "deactivating") return "";
    keep_service_processes(svc, n);
    if (!n.pids) return "";
    std::string all;
    for (pid_t pid : *n.pids) {
      o.pid = pid;
      all += RestartSrv::check_service(o);
    }
    if (!all.empty()) svc.debug("The unit", unit(), "is not active, but processes are left in its control group");
    return all;
  }
  if (svc.has_single_pid()) {
    if (auto pid = RestartSrv::Systemd::get_pid_via_systemd(service_)) {
      o.pid = *pid;
      o.check_method = RestartSrv::SYSTEMD_CHECK_METHOD;
      return RestartSrv::check_service(o);
    }
  }
  std::string all;
  for (pid_t pid : RestartSrv::Systemd::get_pids_via_systemd(service_)) {
    o.pid = pid;
    all += RestartSrv::check_service(o);
  }
  return all;
}

std::optional<std::string> Systemd::needs_stop(Base& svc) {
  // Only a unit at rest needs no stop: inactive or failed, and nothing left in
  // its control group. One that is activating (also while it waits to be
  // restarted), deactivating, reloading or active without a process would
  // otherwise be left to systemd's own plans; a unit whose state cannot be
  // read is not known to be at rest.
  Now n = now();
  keep_service_processes(svc, n);
  const bool resting = n.active == "inactive" || n.active == "failed";
  if (resting && n.pids && n.pids->empty()) return std::nullopt;
  std::string text = describe(n);
  svc.debug("The stop is needed:", text);
  return text;
}

std::optional<std::string> Systemd::start_has_failed(Base&) {
  const Now n = now();
  // "activating" (auto-restart included) is still on its way up; a queued
  // job may still bring an inactive unit up. A unit that is active but whose
  // processes have all exited (RemainAfterExit=yes) has nothing left that
  // could come up.
  const bool failed = n.active == "failed" || (n.active == "inactive" && n.job.empty()) ||
                      (n.active == "active" && n.sub == "exited" && n.pids && n.pids->empty());
  if (!failed) return std::nullopt;
  std::string why = "systemd reports the unit " + unit() + " as " + n.active;
  if (!n.sub.empty() && n.sub != n.active) why += " (" + n.sub + ")";
  if (n.active == "active") why += " with no process left";
  if (!n.result.empty() && n.result != "success") why += ", result " + n.result;
  return why;
}

bool Systemd::_systemctl_is_active() {
  // A query within its own limit: one that runs out throws, and is never
  // read as "not active".
  (void)RestartSrv::Systemd::query({"--quiet", "is-active", "--", unit()});
  return Global::last_child_status() == 0;
}

bool Systemd::is_active(Base& svc) {
  auto it = unit_.find("ActiveState");
  const bool was_active = it != unit_.end() && it->second == "active";
  bool answer = _systemctl_is_active();
  for (int i = 0; i < 2 && answer != was_active; ++i) {
    std::this_thread::sleep_for(std::chrono::duration<double>(IS_ACTIVE_RETRY_DELAY));
    answer = _systemctl_is_active();
    if (!answer) {
      svc.debug("The unit", unit(), "became inactive");
      break;
    }
  }
  svc.debug("The unit", unit(), answer ? "is active" : "is not active");
  return answer;
}

}  // namespace Halyard::ServiceManager::Manager
