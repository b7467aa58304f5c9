// The actions of the service object: the argument dispatch, restart, start,
// stop and reload, with their attempt loops and process preparation.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <set>
#include <thread>

#include "Halyard/Chkservd/Tiny.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/IONice.hpp"
#include "Halyard/Sched.hpp"
#include "Halyard/Kill/AppPort.hpp"
#include "Halyard/LogCheck.hpp"
#include "Halyard/Output.hpp"
#include "Halyard/Proc/Describe.hpp"
#include "Halyard/Proc/PidFile.hpp"
#include "Halyard/PsParser.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/RestartSrv/Args.hpp"
#include "Halyard/RestartSrv/Interruption.hpp"
#include "Halyard/RestartSrv/Legacy.hpp"
#include "Halyard/RestartSrv/RunRecord.hpp"
#include "Halyard/Rlimit/Boot.hpp"
#include "Halyard/Rlimit/Unset.hpp"
#include "Halyard/ServiceManager/Base.hpp"
#include "Halyard/Services/Env.hpp"
#include "Halyard/Term/Warning.hpp"

namespace Halyard::ServiceManager {
namespace {

bool contains(const std::vector<std::string>& args, std::string_view want) {
  return std::find(args.begin(), args.end(), want) != args.end();
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The status and check answers keep their plain line format, but they quote
// process command lines, which any process can set: shown, never obeyed.
void write_stdout(Output& output, const std::string& text) { output.write_verbatim(text); }

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_down_exception(const Exception& e) { return e.isa("Services::Down"); }

// A status or check that finds the service down says, in one line, when the
// service's program runs under a user the status does not look for.
template <class F>
auto say_other_owner_when_down(Base& svc, F&& query) {
  try {
    return query();
  } catch (const Exception& e) {
    if (is_down_exception(e)) {
      if (auto note = svc.other_owner_note()) Term::warning("warning: " + *note);
    }
    throw;
  }
}

// The process numbers a status text shows, as shown (every status text names
// its processes as "with PID N").
std::set<std::string> shown_pids(const std::string& status) {
  static const Regex re(R"(\bwith PID ([0-9]+)\b)");
  std::set<std::string> pids;
  for (const auto& m : re.search_all(status)) pids.insert(m.group(1));
  return pids;
}

// Whether the status after a stop still shows a process of the status before
// it: the old process survived. A status without processes (a unit that is
// merely active) survived when it reads the same.
bool same_process(const std::string& before, const std::string& after) {
  const auto a = shown_pids(before), b = shown_pids(after);
  if (a.empty() && b.empty()) return before == after;
  return std::any_of(b.begin(), b.end(), [&](const std::string& p) { return a.count(p) != 0; });
}

// "1", "0.5": a number of seconds for a message.
std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// A status text (possibly several lines) as one line for a message.
std::string one_line(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "; ";
    else out += c;
  }
  return out;
}

}  // namespace

void Base::run_from_argv(const std::vector<std::string>& args) {
  RestartSrv::ParsedArgs parsed;
  {
    // The parser works on the process-wide list; restore it afterwards.
    std::vector<std::string> saved = Global::argv();
    Global::argv() = args;
    parsed = RestartSrv::parseargv();
    Global::argv() = std::move(saved);
  }
  if (contains(args, "--hard")) parsed.graceful = false;
  if (contains(args, "--force") || contains(args, "-force")) set_call_with_force(1);
  if (contains(args, "--skip-config-test")) set_skip_config_test(1);
  output_obj = RestartSrv::get_formatted_output_object(args);
  // --debug adds the steps, on standard error, to what the run shows anyway:
  // an interactive run keeps its progress and result lines.
  if (parsed.verbose == 2) {
    _debugging = true;
    set_verbose(contains(args, "--verbose") || contains(args, "-verbose") ? 1 : 0);
  } else {
    set_verbose(parsed.verbose);
  }
  if (parsed.attempt && all_digits(*parsed.attempt)) set_current_restart_attempt(std::stoi(*parsed.attempt) - 1);

  if (!parsed.check && !parsed.status) {
    if (parsed.action == RestartSrv::STOP) {
      set_service_argv_action("STOP");
      // A stop whose outcome cannot be checked is reported by its mark only.
      if (!stop() && _stop_left_running) _generate_stop_exception(*_stop_left_running);
    } else if (parsed.action == RestartSrv::RESTART) {
      set_service_argv_action("RESTART");
      if (!restart(parsed.graceful)) _generate_restart_exception(service_params());
    } else if (parsed.action == RestartSrv::RELOAD && support_reload() == 1) {
      set_service_argv_action("RELOAD");
      if (!reload()) _generate_reload_exception(service_params());
    } else if (parsed.action == RestartSrv::RELOAD) {
      // Nothing runs, and the run still succeeds (callers rely on that), but
      // it says so rather than looking like a reload.
      tell(service() + " does not support reload; nothing was reloaded.");
    }
  } else if (parsed.check) {
    set_service_argv_action("CHECK");
    auto [ok, message] = say_other_owner_when_down(*this, [this] { return check_with_message(); });
    if (ok) {
      if (!message.empty() && message.back() == '\n') message.pop_back();
      write_stdout(*output_obj,
                   "Service check: " + service() + " is up" + (message.empty() ? "" : " - " + message) + "\n");
    }
  } else {
    set_service_argv_action("STATUS");
    write_stdout(*output_obj, say_other_owner_when_down(*this, [this] { return status(); }));
  }
}

std::optional<std::string> Base::restart(std::optional<bool> graceful_opt) {
  RestartContext ctx(*this);
  _exit_if_block_fresh_install();
  // From its stop (or its own restart command) until its start is done, a
  // TERM or Ctrl-C would leave the service down: that is said and the
  // monitor let back in (see Interruption).
  using RestartSrv::Interruption::Phase;
  std::optional<RestartSrv::Interruption::Window> window;
  auto enter = [&](Phase phase) {
    if (!window) window.emplace(service());
    RestartSrv::Interruption::set_phase(phase);
  };

  std::optional<std::string> running;
  try {
    std::string s = status();
    if (!s.empty()) running = s;
  } catch (const Exception& e) {
    if (!is_down_exception(e)) throw;
  }

  const bool disabled = !is_enabled();
  const bool role_refused = _service_is_role_aware_and_disabled() != 0;
  if (disabled && running && !role_refused) {
    // Software the rules cannot find is no word of the administrator's: the
    // running daemon is refused as not installed and keeps running.
    if (enabled_verdict() && enabled_verdict()->not_installed) _generate_disabled_exception(service_params());
    // A protocol word that is off leaves the daemon it shares with a word
    // that is on running (imap and pop are one dovecot).
    if (auto other = enabled_word_sharing_the_daemon()) {
      info("The service \"" + service() + "\" is disabled; its daemon keeps running for \"" + *other + "\".");
      Term::warning("The daemon of \"" + service() + "\" keeps running: it serves \"" + *other + "\" too, which is enabled.");
      _generate_disabled_exception(service_params());
    }
  }
  if ((disabled || role_refused) && running) {
    set_service_argv_action("STOP");
    set__pretend_not_called_from_restart(1);
    if (!stop()) {
      if (_stop_left_running) _generate_stop_exception(*_stop_left_running);
      return std::nullopt;
    }
    if (disabled) {
      info("The service \"" + service() + "\" was running although it is disabled; it has been stopped.");
      _generate_disabled_exception(service_params());
    }
    info(Exception::create("Services::RoleNotEnabled", _role_refusal_params()).to_string_no_id());
    _no_roles_exception();
  }
  // A running daemon is never stopped when its start is already known to
  // fail: the checks a start of the stopped service makes (not installed,
  // not configured, no usable program, nothing the adapter could run) refuse
  // it here, before anything is done to it.
  if (running) {
    check_sanity();
    service_manager().verify_startable(*this);
  }

  // A running daemon is stopped only when its new configuration can load.
  // A stopped service is started without the test: there is nothing to keep
  // running, its start shows the daemon's own complaint, and a test can need
  // what only the start prepares (sshd's privilege separation directory).
  if (running && is_enabled()) test_config("restart");

  if (!running) {
    debug("The service", service(), "is not running.");
    check_sanity();
    _terminate_orphaned_processes();
    if (verbose() == 1) announce("Starting " + service());
  } else if (offers(Hook::StopCheck)) {
    stop_check();
  }

  if (running && is_enabled()) {
    if (offers(Hook::StopCheck)) stop_check();
    if (offers(Hook::RestartCheck) && !restart_check()) return std::nullopt;
    const bool graceful = graceful_opt.has_value() ? *graceful_opt : graceful_by_default() != 0;

    if (is_enabled() && offers(Hook::RestartGracefully) && graceful) {
      // Announced by the class once it signals: where the graceful way is
      // not possible (no PID file, a process that is not the daemon's),
      // nothing was tried and the restart goes on without a word of it.
      _graceful_announced = false;
      if (restart_gracefully() && wait_for_service_status(0) && _settled_after_start()) {
        if (!_graceful_announced) _announce_graceful();
        _restarted_gracefully = true;
        mark_success();
        return service_status().value_or("1");
      }
      if (const auto why = graceful_not_possible()) {
        // Nothing was signalled: the restart stops and starts instead, and
        // the user hears nothing of a graceful way that was never tried.
        debug("A graceful restart of", service(), "is not possible:", *why);
      } else if (!_graceful_announced) {
        debug("No graceful restart of", service(), "was possible.");
      } else if (verbose() == 1) {
        mark_failure();
      } else {
        debug("The graceful restart of", service(), "failed.");
      }
    }

    if (is_enabled() && restart_args() && service_manager().offers(AdapterOp::Restart)) {
      announce("Restarting " + service());
      const auto pins = _pin_shown_processes(*running);
      enter(Phase::Restarting);
      if (service_manager().restart(*this) && wait_for_service_status(0) && _settled_after_start()) {
        window.reset();
        // Up, but a restart only when a new process is: the old one still
        // being the service means nothing was restarted (an init script's
        // start that found it "already running").
        const std::string now = service_status().value_or("");
        const auto shown = shown_pids(now);
        for (const auto& p : _still_running(pins)) {
          if (!shown.count(std::to_string(p.pid()))) continue;
          mark_failure();
          auto params = service_params();
          params.emplace_back("running", one_line(now));
          throw Exception::create("Services::OldProcessRunning", std::move(params));
        }
        mark_success();
        return service_status().value_or("1");
      }
      mark_failure();
    }
  } else if (!running) {
    set_service_argv_action("START");
  }

  if (running) {
    announce("Restarting " + service());
    enter(Phase::Stopping);
    // A failed stop is not fatal by itself (the process may have gone, or
    // been replaced); the old process still being there is: a start would
    // find it and report it as the new one.
    const bool stopped = stop();
    if (!stopped && _stop_left_running && same_process(*running, *_stop_left_running)) {
      mark_failure();
      auto p = service_params();
      p.emplace_back("running", one_line(*_stop_left_running));
      throw Exception::create("Services::OldProcessRunning", std::move(p));
    }
    enter(stopped ? Phase::Stopped : Phase::StopUnconfirmed);
  }
  if (!is_enabled()) _generate_disabled_exception(service_params());
  if (window) enter(Phase::Starting);
  if (!start()) return std::nullopt;
  window.reset();

  std::optional<std::string> result = service_status();
  debug("The service", service(), result && !result->empty() ? "is up." : "is down.");
  if (result && result->empty()) return std::nullopt;
  return result;
}

int Base::start() {
  const bool ctx = _called_from_restart();
  if (!ctx) {
    check_sanity();
    _terminate_orphaned_processes();
  }
  if (!is_enabled()) return 0;
  if (offers(Hook::StartCheck) && !start_check()) return 0;
  _exit_if_block_fresh_install();

  debug("Checking the log directory.");
  LogCheck::logcheck(service());
  debug("Setting the file creation mask to 022.");
  ::umask(022);
  debug("Resetting the resource limits.");
  setrlimits();
  debug("Resetting the priorities.");
  resetnice();

  if (verbose() == 1 && !ctx) output_partial("Starting " + service());
  else debug("Starting", service());

  const bool one_pass = current_restart_attempt().has_value();
  int attempt = current_restart_attempt().value_or(0);
  int max = restart_attempts().value_or(0);
  if (max == 0) max = 1;
  const bool has_ports = ports() && !ports()->empty();
  if (has_ports && max < 2) max = 2;

  bool started = false;
  while (attempt < max || one_pass) {
    if (verbose() == 1) output_partial("…");
    if (attempt > 0) {
      debug("Start attempt", std::to_string(attempt), "for", service());
      if (attempt == 1 && has_ports) kill_apps_on_ports();
      if (service_manager().offers(AdapterOp::RestartAttempt)) service_manager().restart_attempt(*this, attempt);
      if (offers(Hook::RestartAttempt)) restart_attempt(attempt);
    }
    const std::string pf = pidfile().value_or("");
    if (!pf.empty() && file_exists(pf) && !is_up_via_pidfile()) {
      // Whatever the times of the file say, the PID file of a process that
      // is the service stays: without it an init script starts a second
      // copy beside the one that runs. Not a file the judge sets aside for
      // who can write it, though: its user can name in it any process that
      // runs the service's program but is neither root's nor that user's,
      // and kept, it would have the init script say "already running" and
      // fail every start.
      const auto content = Proc::PidFile::read(pf);
      const auto writer_believed = [&] {
        if (!content.pid) return false;
        const auto verdict = Proc::PidFile::judge(*content.pid, content, pidfile_identity());
        return verdict.running && !verdict.foreign_writers && !verdict.ignored;
      };
      if (writer_believed() && is_service_process(*content.pid)) {
        debug("The PID file", pf, "names the process", std::to_string(*content.pid) + ", which is", service() +
              "; it is kept");
      } else {
        debug("Removing the stale PID file", pf);
        ::unlink(pf.c_str());
      }
    }
    if (service_manager().start(*this) && (pf.empty() || is_up_via_pidfile())) {
      if (wait_for_service_status(attempt) && _settled_after_start()) {
        started = true;
        break;
      }
    }
    if (one_pass) break;
    ++attempt;
  }

  if (!started) {
    mark_failure();
    _generate_start_exception(service_params());
  }
  mark_success();
  return 1;
}

bool Base::stop() {
  const bool ctx = _called_from_restart();
  Adapter& adapter = service_manager();
  _stop_left_running.reset();
  _stop_survivors.clear();
  const bool checked = can_check_service_status() != 0;
  // The service as it is now; its processes are pinned, so that the outcome
  // is known even when the stop leaves the status blind to them.
  const std::string before = get_status_string();
  const bool up = adapter.offers(AdapterOp::IsUp) ? is_up() : !before.empty();
  const std::vector<Proc::PID> pins = checked ? _pin_shown_processes(before) : std::vector<Proc::PID>{};
  if (!adapter.this_process_was_executed_by_systemd() && !up && !adapter.needs_stop(*this)) {
    if (checked) {
      if (auto note = other_owner_note()) Term::warning("warning: " + *note);
    }
    if (verbose() == 1 && !ctx) {
      output(service() + " is not running.");
      output("");
    } else {
      debug("The service", service(), "is not running.");
    }
    return true;
  }
  if (offers(Hook::StopCheck)) stop_check();
  if (verbose() == 1 && !ctx) output_partial("Stopping " + service());
  else debug("Stopping", service());

  auto suspension = Chkservd::Tiny::suspend(service_to_suspend(), suspend_time());
  if (!suspension.suspended) {
    // The stop goes ahead (the administrator asked for it), but a caller
    // must learn that the monitor may start the service again: on standard
    // error whatever it is, and in the record.
    std::string line = "warning: the service monitor is not suspended for \"" + service_to_suspend() + "\" (" +
                       suspension.problem + "); it may take the stop for a failure and start the service again.";
    Term::warning(line);
    if (RestartSrv::RunRecord::active()) RestartSrv::RunRecord::current().warnings.push_back(std::move(line));
  }
  RestartSrv::Interruption::suspension(Chkservd::Tiny::suspension_file(service_to_suspend()), std::move(suspension));
  if (verbose() == 1) output_partial("…");
  bool success = adapter.stop(*this);
  if (checked) {
    // systemd's own stop has waited for the unit's processes already.
    if (!adapter.offers(AdapterOp::ServiceViaSystemd)) _wait_for_pinned_to_end(pins);
    // The outcome decides, with the same test as a status query: the
    // service is stopped when nothing of it is up any more, and none of its
    // processes from before the stop runs on.
    std::string left = get_status_string();
    if (left.empty()) {
      if (auto state = adapter.needs_stop(*this)) left = *state + "\n";
    }
    _stop_survivors = _still_running(pins);
    if (left.empty()) left = _describe_pinned(_stop_survivors);
    if (!left.empty()) {
      debug("The service", service(), "is still up after the stop:", one_line(left));
      _stop_left_running = left;
      success = false;
    } else if (!success) {
      debug("The stop of", service(), "reported a failure, but nothing of the service is up.");
      success = true;
    }
  }
  if (!ctx) {
    _terminate_orphaned_processes();
    if (success) mark_success();
    else mark_failure();
  }
  return success;
}

bool Base::reload() {
  if (!is_enabled()) _generate_disabled_exception(service_params());
  if (support_reload() == 0) {
    tell(service() + " does not support reload; nothing was reloaded.");
    return true;
  }
  std::string out;
  try {
    out = status();
    if (!out.empty()) check_sanity();
  } catch (const Exception& e) {
    if (!(e.isa("Services::Down") || e.isa("Services::Disabled") || e.isa("Services::NotConfigured"))) throw;
  }
  if (!out.empty() && is_enabled() && service_manager().offers(AdapterOp::Reload)) {
    // A daemon told to reload a configuration it cannot load may keep the
    // old one and say nothing, or end.
    test_config("reload");
    if (verbose() != 0 || is_debug_enabled()) info("Reloading the service \"" + service() + "\".");
    return service_manager().reload(*this);
  }
  tell(service() + " is not running; nothing was reloaded.");
  // Not a reload: the entry has no reload to report.
  if (service_argv_action() == "RELOAD") set_service_argv_action("");
  return true;
}

bool Base::_settled_after_start() {
  if (!service_manager().settle_after_start() || can_check_service_status() == 0) return true;
  const std::string up = service_status().value_or("");
  const bool names_processes = !shown_pids(up).empty();
  const auto pins = _pin_shown_processes(up);
  debug("Checking that", service(), "is still up after", seconds_text(SETTLE_DELAY), "s");
  std::this_thread::sleep_for(std::chrono::duration<double>(SETTLE_DELAY));
  // The very processes the wait found: a number given to another process
  // meanwhile does not count.
  auto ended = [&] {
    std::string gone;
    for (const auto& p : pins)
      if (_still_running({p}).empty()) gone += (gone.empty() ? "" : ", ") + std::to_string(p.pid());
    return gone;
  };
  std::string why;
  if (names_processes) {
    const std::string gone = ended();
    if (pins.empty()) why = "the process the status named had ended already";
    else if (!gone.empty())
      why = "its process (PID " + gone + ") ended within " + seconds_text(SETTLE_DELAY) + " s of the start";
  } else if (status_now().empty()) {
    why = "it was down again " + seconds_text(SETTLE_DELAY) + " s after the start";
  }
  // The service listens when one of its own processes (those the wait
  // found, or their children) holds the port: a stranger on it proves
  // nothing. A status that names no process leaves only the port to go by.
  auto ours_listen = [&] {
    if (!names_processes) return Kill::AppPort::listening(*ports());
    std::vector<pid_t> ours;
    for (const auto& p : pins) ours.push_back(p.pid());
    const auto children = PsParser::get_child_pids(ours);
    ours.insert(ours.end(), children.begin(), children.end());
    for (const auto& l : Kill::AppPort::listeners(*ports()))
      if (std::find(ours.begin(), ours.end(), l.pid) != ours.end()) return true;
    return false;
  };
  if (why.empty() && ports() && !ports()->empty() && !ours_listen()) {
    // A daemon may write its PID file long before it binds (a database
    // recovering its files): it gets the start's time-out to listen, as long
    // as the processes the wait found stay up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(startup_timeout());
    bool listening = false;
    while (!listening && std::chrono::steady_clock::now() < deadline) {
      if (names_processes) {
        if (const std::string gone = ended(); !gone.empty()) {
          why = "its process (PID " + gone + ") ended before it listened on its ports";
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      listening = ours_listen();
    }
    if (!listening && why.empty()) {
      std::string list;
      for (int p : *ports()) list += (list.empty() ? "" : ", ") + std::to_string(p);
      why = "nothing of it listens on its ports (" + list + ") " + seconds_text(SETTLE_DELAY + startup_timeout()) +
            " s after the start";
    }
  }
  if (why.empty()) return true;
  note_failure_reason("start", why);
  // What this attempt started must not run beside the next attempt's copy
  // (two daemons on the same data), nor stay behind a failed start.
  if (const auto left = _still_running(pins); !left.empty()) {
    std::string list;
    for (const auto& p : left) list += (list.empty() ? "" : ", ") + std::to_string(p.pid());
    info("Stopping what this start attempt left running (PID " + list + ").");
    _end_pinned(left, 5);
  }
  set_service_status(std::nullopt);
  return false;
}

std::optional<int> Base::kill_apps_on_ports(const std::vector<std::string>& exclude_ips) {
  if (!ports() || ports()->empty()) return std::nullopt;
  std::string list;
  for (int p : *ports()) list += (list.empty() ? "" : ", ") + std::to_string(p);
  debug("Terminating the processes that hold the ports", list);
  // Named before they are ended: a process of another program on the
  // service's port is something the administrator wants to know about. A
  // holder gone before it could be named is left out.
  const auto holders = Kill::AppPort::listeners(*ports(), exclude_ips);
  std::set<int> held;
  for (const auto& l : holders) {
    held.insert(l.port);
    auto p = Proc::Describe::process(l.pid);
    if (!p) continue;
    Term::warning("Terminating PID " + std::to_string(p->pid) + " (" + p->program + ", user " + p->user +
                  "), which listens on " + l.address + ":" + std::to_string(l.port) + ", a port of " + service() +
                  ".");
  }
  Kill::AppPort::kill_apps_on_ports(*ports(), Kill::AppPort::VERBOSE, exclude_ips);
  if (held.empty()) return 1;
  const auto left = Kill::AppPort::listeners(std::vector<int>(held.begin(), held.end()), exclude_ips);
  for (int port : held) {
    std::string still;
    for (const auto& l : left) {
      if (l.port != port) continue;
      auto p = Proc::Describe::process(l.pid);
      still = p ? "PID " + std::to_string(p->pid) + " (" + p->program + ", user " + p->user + ") on " + l.address
                : "a process";
      break;
    }
    Term::warning(still.empty() ? "The port " + std::to_string(port) + " is free now."
                                : "The port " + std::to_string(port) + " is still held: " + still + ".");
  }
  return 1;
}

void Base::resetnice() {
  debug("Resetting the scheduling priority of", service());
  errno = 0;
  if (::setpriority(PRIO_PROCESS, 0, 0) != 0) {
    warn("The system failed to reset the scheduling priority: " + errno_text(errno));
  }
  IONice::reset();
  if (std::string failures = Sched::reset(); !failures.empty()) {
    failures.pop_back();
    warn(failures);
  }
}

void Base::setrlimits() {
  debug("Resetting the resource limits for", service());
  Rlimit::Unset::unset_rlimits();
  // Run by systemd as the unit's own process, the tool has the unit's
  // limits, which are the administrator's: they stay. Any other caller's low
  // limits must not reach the daemon, one whose parent has exited included.
  if (!Services::Env::run_as_a_units_process(contains(Global::argv(), "--from-systemd")))
    Rlimit::Boot::raise_to_boot_limits(true);
}

void Base::_terminate_orphaned_processes() {
  Adapter& adapter = service_manager();
  if (!adapter.offers(AdapterOp::ServiceViaSystemd)) return;
  const auto& unit = adapter.service_via_systemd();
  auto it = unit.find("SubState");
  if (it == unit.end() || it->second != "dead") return;
  if (!doomed_rules() || doomed_rules()->empty()) return;
  if (RestartSrv::doomedprocess(*doomed_rules(), is_debug_enabled(), 0, doomed_owners()))
    info("Orphaned processes of \"" + service_name() + "\" were terminated.");
}

std::vector<std::string> Base::doomed_owners() const {
  std::vector<std::string> owners{"root"};
  if (!processowner().empty() && processowner() != "root") owners.push_back(processowner());
  return owners;
}

void Base::_exit_if_block_fresh_install() {
  const auto v = Services::Env::inherited_base_install();
  if (!v || v->empty() || *v == "0") return;
  if (block_fresh_install() != 1 || call_with_force() != 0) return;
  info("The service \"" + service_name() + "\" is not started during a fresh installation.");
  _exit(0);
}

}  // namespace Halyard::ServiceManager
