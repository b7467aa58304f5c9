// How the service object reports: user output, logger lines, debug lines with
// an elapsed-time tag, the role test and the raising operations.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "Halyard/Global.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/Output.hpp"
#include "Halyard/RestartSrv/RunRecord.hpp"
#include "Halyard/Server/Type/Profile/Roles.hpp"
#include "Halyard/ServiceManager/Base.hpp"

#include "Halyard/Term/Warning.hpp"

namespace Halyard::ServiceManager {
namespace {

// The reasons noted during the run, for the failure's message: they follow
// its first words (":" and the reasons joined), each on the same line.
Exception::Params with_reasons(Exception::Params p, const std::vector<std::string>& reasons, std::string_view lead) {
  if (reasons.empty()) return p;
  std::string why(lead);
  for (size_t i = 0; i < reasons.size(); ++i) {
    std::string one = reasons[i];
    for (auto& c : one)
      if (c == '\n') c = ' ';
    why += (i == 0 ? "" : "; ") + one;
  }
  p.emplace_back("why", why);
  return p;
}

double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool Base::output(const std::string& text) {
  if (!output_obj) return false;
  output_obj->out(text, Output::SOURCE_LOCAL, Output::COMPLETE_MESSAGE);
  return true;
}

bool Base::output_partial(const std::string& text) {
  if (disable_output_partial() == 1 || !output_obj) return false;
  output_obj->out(text, Output::SOURCE_LOCAL, Output::PARTIAL_MESSAGE);
  return true;
}

void Base::tell(const std::string& text) {
  if (verbose() == 1 && output(text)) return;
  info(text);
}

void Base::info(const std::string& text) {
  if (is_debug_enabled()) return _debug({text});
  logger().info(text);
}

void Base::warn(const std::string& text) {
  if (is_debug_enabled()) return _debug({text});
  logger().warn(text);
}

bool Base::is_debug_enabled() { return _debugging || verbose() == 2; }

void Base::note_failure_reason(std::string_view step, const std::string& why, bool logged) {
  std::string text = why;
  while (!text.empty() && (text.back() == '\n' || text.back() == '.' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return;
  if (!logged) info("The " + std::string(step) + " of \"" + service() + "\" has failed: " + text + ".");
  if (std::find(_failure_reasons.begin(), _failure_reasons.end(), text) == _failure_reasons.end())
    _failure_reasons.push_back(std::move(text));
}

void Base::_debug(const std::vector<std::string>& parts) {
  if (_debug_muted) return;
  // One epoch per process, so that tags of different objects line up.
  auto& epoch = Global::debug_epoch();
  double now = monotonic_now();
  if (!epoch) epoch = now;
  char tag[48];
  std::snprintf(tag, sizeof tag, "[+%.3fs]", now - *epoch);
  std::string line = tag;
  for (const auto& p : parts) line += " " + p;
  // The steps are asked for: shown on standard error whatever it is (a
  // pipe, a file), beside the error log; standard output keeps the run's
  // own lines.
  logger().logger({.message = line, .level = "info", .output = 2, .backtrace = false});
}

void Base::_exit(int status) {
  // The run ends here, not in the entry: its record is written now.
  if (RestartSrv::RunRecord::active()) {
    auto& record = RestartSrv::RunRecord::current();
    record.result = "skipped";
    std::string action = service_argv_action();
    for (auto& c : action) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!action.empty()) record.action = action;
    RestartSrv::RunRecord::finish(status);
  }
  std::fflush(nullptr);
  std::exit(status);
}

void Base::mark_success() {
  if (verbose() != 1) return;
  output("done");
  output("");
}

void Base::mark_failure() {
  if (verbose() != 1) return;
  output("failed");
  output("");
}

void Base::announce(const std::string& text) {
  if (verbose() == 1) {
    output_partial(text);
  } else {
    debug(text);
  }
}

void Base::_announce_graceful() {
  _graceful_announced = true;
  announce("Gracefully restarting " + service());
}

// ---- roles ------------------------------------------------------------------

int Base::_service_is_role_aware_and_disabled() {
  return Server::Type::Profile::Roles::is_service_allowed(service()) ? 0 : 1;
}

void Base::_verify_role() {
  if (_verify_role_passed) return;
  if (_service_is_role_aware_and_disabled()) _no_roles_exception();
  _verify_role_passed = true;
}

Exception::Params Base::_role_refusal_params() {
  // The administrator is told what decides, and how to change it.
  std::string why = Server::Type::Profile::Roles::why_service_refused(service());
  if (why.empty()) why = "none of its roles is enabled";
  return {{"service", service_name()}, {"reason", why}};
}

void Base::_no_roles_exception() { throw Exception::create("Services::RoleNotEnabled", _role_refusal_params()); }

void Base::_verify_installed() {
  if (const auto& missing = missing_software()) {
    auto p = service_params();
    p.emplace_back("reason", *missing);
    _generate_not_installed_exception(std::move(p));
  }
}

// ---- failures -----------------------------------------------------------------

Exception::Params Base::service_params() { return {{"service", service()}}; }

void Base::_generate_start_exception(ExceptionParams p) {
  throw Exception::create("Services::StartFailed", with_reasons(std::move(p), _failure_reasons, ": "));
}
void Base::_generate_restart_exception(ExceptionParams p) {
  throw Exception::create("Services::RestartFailed", with_reasons(std::move(p), _failure_reasons, ": "));
}
void Base::_generate_stop_exception(const std::string& running) {
  std::string line = running;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  for (size_t i = line.find('\n'); i != std::string::npos; i = line.find('\n', i)) line.replace(i, 1, "; ");
  auto p = service_params();
  p.emplace_back("running", line);
  throw Exception::create("Services::StopFailed", with_reasons(std::move(p), _failure_reasons, "; "));
}
void Base::_generate_reload_exception(ExceptionParams p) {
  throw Exception::create("Services::ReloadFailed", with_reasons(std::move(p), _failure_reasons, ": "));
}
void Base::_generate_is_down_exception(ExceptionParams p) {
  auto guard = Exception::get_stack_trace_suppressor();
  auto e = Exception::create("Services::Down", std::move(p));
  throw e;
}
void Base::_generate_disabled_exception(ExceptionParams p) {
  // The reason shown is the one that decided, for the word the rules
  // answered for (after their renames), never a second look.
  const auto& verdict = enabled_verdict();
  if (verdict && verdict->state == 0 && verdict->not_installed) {
    // Nothing of the administrator's says "off": the software is missing,
    // and the run ends as not installed (--ignore-unavailable passes it).
    p.emplace_back("reason", verdict->reason);
    _generate_not_installed_exception(std::move(p));
  }
  // Beside the failure on standard error, where the administrator reads it.
  if (verdict && verdict->state == 0 && !verdict->reason.empty())
    Term::warning("The service \"" + service() + "\" is switched off: " + verdict->reason + ".");
  throw Exception::create("Services::Disabled", std::move(p));
}
void Base::_generate_not_configured_exception(ExceptionParams p) {
  throw Exception::create("Services::NotConfigured", std::move(p));
}
void Base::_generate_not_installed_exception(ExceptionParams p) {
  throw Exception::create("Services::NotInstalled", std::move(p));
}
void Base::_generate_binary_not_found_exception(ExceptionParams p) {
  throw Exception::create("Services::ExecutableMissing", std::move(p));
}

}  // namespace Halyard::ServiceManager
