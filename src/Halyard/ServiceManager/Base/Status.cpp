// Is the service up? The status text, the sanity check that turns "down" into
// the most specific failure, the PID-file test and the wait after a start.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <thread>

#include "Halyard/Global.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/Pkgr.hpp"
#include "Halyard/Proc/PidFile.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/RestartSrv/Legacy.hpp"
#include "Halyard/ServiceManager.hpp"
#include "Halyard/ServiceManager/Base.hpp"
#include "Halyard/Services/Check.hpp"
#include "Halyard/Services/Enabled.hpp"
#include "Halyard/Term/Visible.hpp"
#include "Halyard/Term/Warning.hpp"

namespace Halyard::ServiceManager {
namespace {

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The PID a file holds; 0 when it holds no valid process number.
pid_t read_pid(const std::string& path) { return Proc::PidFile::read(path).pid.value_or(0); }

}  // namespace

std::string Base::get_status_string() {
  if (can_check_service_status() == 0) return service_name() + " (status checks are disabled for this service)\n";
  Adapter& adapter = service_manager();
  if (adapter.offers(AdapterOp::StatusHelper)) return adapter.status_helper(*this);
  const auto& args = Global::argv();
  RestartSrv::CheckServiceOptions opts;
  opts.service = service_name();
  opts.user = processowner();
  opts.pidfile = pidfile();
  opts.ignore_systemd = std::find(args.begin(), args.end(), "--from-systemd") != args.end();
  opts.command_line_regex = command_line_regex();
  opts.pidfile_is_stale = [this](const std::string& path, pid_t pid, const Proc::PidFile::Content& file) {
    return pidfile_is_stale(path, pid, file);
  };
  return RestartSrv::check_service(opts);
}

std::string Base::status() {
  const bool ctx = _called_from_restart();
  std::string out = get_status_string();
  set_service_status(out);
  _last_status = out;
  if (!out.empty()) return out;
  if (!ctx) check_sanity();
  _generate_is_down_exception(service_params());
}

bool Base::check() {
  std::string out = status();
  check_sanity();
  Adapter& adapter = service_manager();
  if (adapter.offers(AdapterOp::Check)) {
    debug("Asking the service manager to check", service());
    return adapter.check(*this, out);
  }
  return true;
}

std::pair<bool, std::string> Base::check_with_message() {
  std::optional<std::string> saved = std::move(_last_status);
  _last_status.reset();
  struct Restore {
    Base& b;
    std::optional<std::string>& saved;
    ~Restore() { b._last_status = std::move(saved); }
  } restore{*this, saved};
  bool ok = check();
  std::string message = _last_status && !_last_status->empty() ? *_last_status : get_status_string();
  return {ok, message};
}

bool Base::is_up(const std::optional<std::string>& via) {
  Adapter& adapter = service_manager();
  if (adapter.offers(AdapterOp::IsUp)) return adapter.is_up(*this, via);
  std::string out = get_status_string();
  if (via) {
    // The status texts carry the check-method label after "method:".
    Regex re(Regex::quote(*via) + R"((?:\b|\s|\)|$))");
    return !out.empty() && re.match(out);
  }
  return !out.empty();
}

int Base::is_up_via_pidfile() {
  const std::string pf = pidfile().value_or("");
  if (pf.empty()) return 0;
  if (!is_dir(PROC_PATH)) {
    throw Exception::create("ProgrammingError",
                            {{"message", "the proc file system is not mounted at \"" + PROC_PATH + "\""}});
  }
  // Elapsed time on the monotonic clock: a stepped wall clock must neither
  // fail a start that is succeeding nor stretch the wait.
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  bool found = false;
  while (Clock::now() - start <= std::chrono::seconds(startup_timeout())) {
    if (is_regular(pf)) {
      found = true;
      break;
    }
    sleep_seconds(PIDFILE_POLL_INTERVAL);
  }
  if (!found) {
    note_failure_reason("start", "its PID file \"" + pf + "\" did not appear within " +
                                     std::to_string(startup_timeout()) + " s");
    return 0;
  }
  if (offers(Hook::PidfilePrecheck)) pidfile_precheck();
  pid_t pid = 0;
  for (int i = 0; i < 10; ++i) {
    pid = read_pid(pf);
    if (pid != 0) break;
    sleep_seconds(PID_READ_INTERVAL);
  }
  if (pid == 0) return 0;
  // A process under the number is not enough: a stale file (a reused PID)
  // would block every later start and be taken for the started daemon.
  return trusted_pidfile_pid(pf) ? 1 : 0;
}

std::optional<std::string> Base::wait_for_service_status(int attempt) {
  if (can_check_service_status() == 0) return std::string("1");
  if (attempt == 0) {
    if (verbose() == 1) output_partial("Waiting for " + service() + " to start");
    else debug("Waiting for", service(), "to start");
  }
  set_service_status(std::nullopt);
  // Whole seconds elapsed, on the monotonic clock.
  const auto start = std::chrono::steady_clock::now();
  time_t t = 0;
  std::set<time_t> marked;
  std::optional<time_t> spoken;
  std::optional<std::string> other_owner;
  bool hinted = false;
  std::string s;
  while (t < STATUS_WAIT_LIMIT) {
    if (verbose() == 1 && !marked.count(t)) output_partial("…");
    // The polls come many times a second: only the first poll of each
    // second writes its debug lines.
    const bool speak = spoken != t;
    spoken = t;
    {
      DebugMute mute(*this, !speak);
      try {
        s = status();
      } catch (const Exception& e) {
        // A status that could not be asked in time is no "down": read so,
        // it would send a restart on to its stop.
        if (e.isa("ProcessFailed::Timeout")) throw;
        s.clear();
      } catch (const std::exception&) {
        s.clear();
      }
      if (!s.empty()) break;
      // Nothing will come up any more: waiting longer only delays the failure.
      if (auto failed = service_manager().start_has_failed(*this)) {
        mute.lift();
        note_failure_reason("start", *failed);
        break;
      }
      // The daemon may run under a user the status does not look for: the
      // wait says so once. It does not end early for it: any local user may
      // run a program of the service's name (a database client), and the
      // daemon itself may still come up as it should.
      if (speak && !other_owner) {
        other_owner = other_owner_note();
        if (other_owner) {
          mute.lift();
          Term::warning("warning: " + *other_owner);
        }
      }
    }
    t = static_cast<time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    if (!marked.count(t)) {
      debug("Still waiting for", service(), "after", std::to_string(t), "seconds");
      marked.insert(t);
    }
    // A long wait that nobody explains looks like a hang: once, after a
    // few seconds, it says what it waits for and how to tell the tool.
    if (!hinted && t >= WAIT_HINT_AFTER) {
      hinted = true;
      if (auto hint = wait_hint()) Term::warning("warning: " + *hint);
    }
    sleep_seconds(STATUS_POLL_INTERVAL);
  }
  set_service_status(s);
  if (s.empty()) {
    if (t >= STATUS_WAIT_LIMIT) note_failure_reason("start", "it did not show up within " + std::to_string(t) + " s");
    return std::nullopt;
  }
  return s;
}

std::optional<std::string> Base::wait_hint() {
  // systemd names the unit's main process, and a definition that names a
  // PID file or program has said what to look for: nothing to advise.
  if (has_definition() || pidfile() || service_manager().offers(AdapterOp::ServiceViaSystemd)) return std::nullopt;
  const std::string cls = class_name_for(service());
  const std::string file = CUSTOM_CLASS_DIR + "/" + cls.substr(cls.rfind("::") + 2) + ".json";
  return "still waiting for " + service() + " to show up as a process named \"" + service_name() +
         "\" (it has no PID file the tool knows of) for up to " + std::to_string(STATUS_WAIT_LIMIT) +
         " s; if its daemon runs under another name, name its PID file with \"pidfile\" in a site definition " +
         file + ".";
}

std::optional<std::string> Base::other_owner_note() {
  // A definition already names the owner; its advice would be to write one.
  if (has_definition() || can_check_service_status() == 0) return std::nullopt;
  auto other = Services::program_under_other_user(service_name(), processowner());
  if (!other) return std::nullopt;
  const std::string cls = class_name_for(service());
  const std::string file = CUSTOM_CLASS_DIR + "/" + cls.substr(cls.rfind("::") + 2) + ".json";
  const std::string user = Term::visible_line(other->user);
  return other->program + " runs as PID " + std::to_string(other->pid) + " under the user " + user + ", not as " +
         Term::visible_line(processowner()) + ", so it is not taken for the service \"" + service_name() +
         "\"; if it is the service, declare \"processowner\": \"" + user + "\" in the site definition " + file +
         ".";
}

std::string Base::status_now() {
  std::string out;
  try {
    out = get_status_string();
  } catch (const std::exception& e) {
    debug("The status of", service(), "could not be found:", e.what());
  }
  set_service_status(out);
  // The processes of the service that outlived a failed stop run on even
  // where the status cannot see them (their PID file is gone).
  if (out.empty()) return _describe_pinned(_still_running(_stop_survivors));
  return out;
}

int Base::check_sanity() {
  _verify_role();
  if (is_configured() == 0) {
    auto p = service_params();
    p.emplace_back("reason", not_configured_reason().value_or(""));
    _generate_not_configured_exception(std::move(p));
  }
  if (can_check_service_status() == 1 && is_enabled() == 0) {
    std::string marker = Services::Enabled::first_default_marker(service());
    struct stat st {};
    if (is_debug_enabled() && ::stat(marker.c_str(), &st) == 0) debug("The service", service(), "is disabled by", marker);
    _generate_disabled_exception(service_params());
  }
  const auto& bin = service_binary();
  bool executable = false;
  int access_errno = 0;
  if (bin) {
    executable = ::access(bin->c_str(), X_OK) == 0;
    if (!executable) access_errno = errno;
  }
  // A daemon judged by its own evidence had its packages asked about with it.
  _verify_installed();
  if ((!bin || !executable) && service_package() && !judged_by_own_evidence()) {
    debug("Checking whether the packages of", service(), "are installed");
    for (const auto& pkg : *service_package()) {
      auto version = Pkgr::get_package_version(pkg);
      if (!version || version->empty()) {
        auto p = service_params();
        p.emplace_back("reason", "its package \"" + pkg + "\" is not installed");
        _generate_not_installed_exception(std::move(p));
      }
    }
  }
  if (bin && !executable) {
    auto p = service_params();
    p.emplace_back("path", *bin);
    p.emplace_back("error", access_errno ? errno_text(access_errno) : std::string("not executable"));
    _generate_binary_not_found_exception(std::move(p));
  }
  return 1;
}

}  // namespace Halyard::ServiceManager
