#pragma once
// The adapter for services that systemd runs: start is `systemctl restart`,
// stop is `systemctl stop`, reload is `systemctl reload`, and the status comes
// from the unit's main process (or its control group).

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "Halyard/ServiceManager/Adapter.hpp"

namespace Halyard::ServiceManager::Manager {

class Systemd : public Adapter {
 public:
  /// `service` is the unit's base name; `unit` the record taken when the
  /// adapter was chosen. Refused (throws) when the parent process is PID 1:
  /// systemd running the tool needs the init-script adapter.
  Systemd(std::string service, UnitProperties unit, bool this_process_was_executed_by_systemd = false);

  bool start(Base& svc) override;
  bool stop(Base& svc) override { return stop(svc, "service"); }
  bool stop(Base& svc, const std::string& type);
  bool this_process_was_executed_by_systemd() const override { return executed_by_systemd_; }
  bool offers(AdapterOp op) const override;
  bool reload(Base& svc) override;
  bool restart_attempt(Base& svc, int attempt) override;
  std::string status_helper(Base& svc) override;
  const UnitProperties& service_via_systemd() const override { return unit_; }
  bool is_active(Base& svc);
  std::optional<std::string> needs_stop(Base& svc) override;
  std::optional<std::string> start_has_failed(Base& svc) override;

  const std::string& service() const { return service_; }
  /// Seconds between the re-asks of is_active (a setting for tests).
  static inline double IS_ACTIVE_RETRY_DELAY = 1.0;

 private:
  /// The unit's state as systemd reports it now, with the processes left in
  /// its control group. An empty `active` means systemctl could not answer;
  /// no `pids` means the group could not be read.
  struct Now {
    std::string active, sub, result, job, kill_mode;
    std::optional<std::vector<pid_t>> pids;
  };
  Now now();
  /// Narrows `n.pids` of a unit at rest to the processes that are the
  /// service itself, not what its KillMode leaves behind on purpose.
  void keep_service_processes(Base& svc, Now& n);
  /// "the unit X.service is failed (failed), with processes left ...".
  std::string describe(const Now& n) const;
  void report_time_out(Base& svc, const std::string& action);
  /// What a failed systemctl said, as the reason of a failure: its first
  /// line, or else the runner's account of how it ended.
  static std::string systemctl_says(const std::string& output, const std::string& autopsy);
  bool _systemctl_is_active();
  /// With `timed_out` given, the run is an action: it gets ACTION_TIMEOUT as
  /// its limit, and `*timed_out` says whether the limit ended it.
  int run_systemctl(const std::vector<std::string>& args, std::string* output = nullptr, std::string* autopsy = nullptr,
                    bool* timed_out = nullptr);
  std::string unit() const { return service_ + ".service"; }

  std::string service_;
  UnitProperties unit_;
  bool executed_by_systemd_;
};

}  // namespace Halyard::ServiceManager::Manager
