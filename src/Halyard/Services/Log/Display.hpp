#pragma once
// Shows what a daemon said while starting, after an action: its start-up log
// and the recent lines of the system's logs that its programs wrote.

#include <memory>
#include <optional>
#include <string>

#include "Halyard/ServiceManager/Adapter.hpp"

namespace Halyard {
class Output;
}

namespace Halyard::Services::Log {

class Display {
 public:
  /// `unit` is the systemd unit record when systemd runs the service, else null.
  Display(std::shared_ptr<Output> output_obj, std::string service, const ServiceManager::UnitProperties* unit);
  static inline const char* const STARTUP_LOG_HEADER = "Startup Log";
  static inline const char* const LOG_MESSAGES_HEADER = "Log Messages";

  /// Displays the service's start-up log (the systemd status report's log
  /// lines, or the start-up log file), then the recent system-log lines of
  /// the service, each under its heading when it is not empty. A fetch that
  /// fails shows nothing.
  void show_startup_log();

  /// The unit whose systemd report holds the daemon's start-up lines when its
  /// name is not the service's: the unit systemd runs the service as
  /// ("ssh" for "sshd"), or, for an init script, the unit systemd generated
  /// from it and that failed (its report follows the script's own output).
  void set_journal_unit(std::string unit) { journal_unit_ = std::move(unit); }

  /// The run failed: the journal is synced before it is read, so that the
  /// daemon's last words are in it.
  void set_run_failed(bool failed) { run_failed_ = failed; }

  /// Nothing was started in this run (a graceful restart keeps the daemon,
  /// which writes no start-up log): the start-up log, an earlier start's,
  /// is left out; the system-log lines are still shown.
  void set_nothing_started(bool v) { nothing_started_ = v; }

  /// The start-up log text shown under its heading by show_startup_log, or
  /// nothing when none was shown.
  const std::optional<std::string>& shown_startup_log() const { return shown_startup_log_; }

 private:
  void show_startup_lines();
  std::shared_ptr<Output> output_obj_;
  std::string service_;
  const ServiceManager::UnitProperties* unit_;
  std::optional<std::string> journal_unit_;
  bool run_failed_ = false;
  bool nothing_started_ = false;
  std::optional<std::string> shown_startup_log_;
};

}  // namespace Halyard::Services::Log
