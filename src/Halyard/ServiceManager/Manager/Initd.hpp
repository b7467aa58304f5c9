#pragma once
// The adapter for services without a systemd unit, or when systemd itself
// runs the tool: the service's init script (start, stop, reload) or, for the
// product's own daemons and services without a script, the service binary
// with its argument lists. Every command runs through the logged start-up
// runner, so its output lands in the service's start-up log.

#include <optional>
#include <string>
#include <vector>

#include "Halyard/ServiceManager/Adapter.hpp"

namespace Halyard::ServiceManager::Manager {

class Initd : public Adapter {
 public:
  Initd(std::string service, bool this_process_was_executed_by_systemd = false, bool wipe_startup_log = true);

  bool start(Base& svc) override;
  bool stop(Base& svc) override;
  bool restart(Base& svc) override;
  bool reload(Base& svc) override;
  bool this_process_was_executed_by_systemd() const override { return executed_by_systemd_; }
  bool offers(AdapterOp op) const override { return op == AdapterOp::Restart || op == AdapterOp::Reload; }
  /// A unit that systemd generated from the init script and that is still
  /// active: only a stop resets it.
  std::optional<std::string> needs_stop(Base& svc) override;
  /// A daemon started by a script or directly has nobody watching it.
  bool settle_after_start() const override { return true; }
  /// Without an init script (or for the product's own daemons) the start
  /// runs the service's program: there must be one.
  void verify_startable(Base& svc) override;

  /// The service's init script, looked up on first use.
  const std::optional<std::string>& init_script();
  /// The unit systemd generated from the script when it is in the failed
  /// state (a script that hands its start to systemd leaves the daemon's
  /// error in that unit's journal); else nothing.
  std::optional<std::string> generated_unit_failed();
  void set_init_script(std::optional<std::string> s) { init_script_ = std::move(s); }

  /// How long stop waits for the PID file's process after TERM, and the poll.
  static inline int PID_STOP_WAIT = 30;
  static inline double PID_STOP_POLL = 0.2;

 private:
  /// Runs `command` through the start-up runner and answers its exit status.
  int run(Base& svc, bool wipe, const std::vector<std::string>& command);
  std::vector<std::string> binary_command(Base& svc, const std::optional<std::vector<std::string>>& args);
  bool stop_by_pidfile(Base& svc);
  /// The unit generated from the init script when it is neither inactive nor
  /// failed (and systemd does not run this tool): its state in words, and
  /// whether it holds no process (its processes have all exited).
  struct GeneratedUnit {
    std::string text;
    bool empty;
  };
  std::optional<GeneratedUnit> generated_unit_left_active();
  /// Stops that unit when the daemon is down and the unit holds no process.
  void reset_generated_unit(Base& svc);

  std::string service_;
  bool executed_by_systemd_;
  bool wipe_startup_log_;
  std::optional<std::optional<std::string>> init_script_;
};

}  // namespace Halyard::ServiceManager::Manager
