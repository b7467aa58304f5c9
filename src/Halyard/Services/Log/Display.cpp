/*
 * Shows a service's start-up text after an action. show_startup_log calls show_startup_lines
 * unless set_nothing_started marked the run, then shows the system-log lines for the service. The
 * setters for the journal unit and for a failed run must be called before show_startup_log to have
 * any effect. Only a text that was fetched and is not empty is displayed.
 */
#include "Halyard/Services/Log/Display.hpp"

#include <tuple>

#include "Halyard/Exception.hpp"
#include "Halyard/Output.hpp"
#include "Halyard/Services/Log.hpp"

namespace Halyard::Services::Log {

Display::Display(std::shared_ptr<Output> output_obj, std::string service, const ServiceManager::UnitProperties* unit)
    : output_obj_(std::move(output_obj)), service_(std::move(service)), unit_(unit) {
  if (!output_obj_) throw Exception::create("MissingParameter", {{"name", "output_obj"}});
  if (service_.empty()) throw Exception::create("MissingParameter", {{"name", "service"}});
}

void Display::show_startup_log() {
  if (!nothing_started_) show_startup_lines();
  auto [ok, text] = fetch_service_log_messages(service_, service_);
  if (ok && !text.empty()) output_obj_->display_message_set(LOG_MESSAGES_HEADER, text);
}

void Display::show_startup_lines() {
  // Under systemd a separate journal unit replaces the service name. The third argument asks for a
  // journal sync when the run failed.
  auto [ok, text] =
      fetch_service_startup_log(unit_ && journal_unit_ ? *journal_unit_ : service_, unit_ != nullptr, run_failed_);
  // For an init script whose systemd-generated unit also reported, that unit's lines follow the
  // script's own output.
  if (!unit_ && journal_unit_) {
    auto [unit_ok, unit_text] = fetch_service_startup_log(*journal_unit_, true, run_failed_);
    if (unit_ok && !unit_text.empty()) {
      text = ok && !text.empty() ? text + "\n" + unit_text : unit_text;
      ok = true;
    }
  }
  if (ok && !text.empty()) {
    output_obj_->display_message_set(STARTUP_LOG_HEADER, text);
    shown_startup_log_ = text;
  }
}

}  // namespace Halyard::Services::Log
