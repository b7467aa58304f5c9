#pragma once
// The contract between the service object and an init-system adapter.
//
// `start`, `stop` and `this_process_was_executed_by_systemd` are required;
// the other operations are optional, and the service object asks `offers`
// before calling one (an adapter that does not offer an operation is never
// asked to perform it, and falls back to the service object's own logic).

#include <map>
#include <optional>
#include <string>

namespace Halyard::ServiceManager {

class Base;

/// systemd unit properties (name -> value).
using UnitProperties = std::map<std::string, std::string>;

enum class AdapterOp { Restart, Reload, Check, StatusHelper, IsUp, RestartAttempt, ServiceViaSystemd };

class Adapter {
 public:
  virtual ~Adapter() = default;

  virtual bool start(Base& svc) = 0;
  virtual bool stop(Base& svc) = 0;
  virtual bool this_process_was_executed_by_systemd() const = 0;

  virtual bool offers(AdapterOp) const { return false; }
  virtual bool restart(Base& svc);
  virtual bool reload(Base& svc);
  virtual bool check(Base& svc, const std::string& status);
  virtual std::string status_helper(Base& svc);
  virtual bool is_up(Base& svc, const std::optional<std::string>& via);
  virtual bool restart_attempt(Base& svc, int attempt);
  /// The unit record taken when the adapter was chosen.
  virtual const UnitProperties& service_via_systemd() const;

  /// A description of the state when the init system keeps the service in a
  /// state that only a stop ends, even though no process of it may run (a
  /// unit waiting to restart, a unit left active after its daemon died); the
  /// stop then goes ahead, and has not succeeded while this still answers.
  virtual std::optional<std::string> needs_stop(Base&) { return std::nullopt; }
  /// Asked between the polls of the wait after a start: a description of the
  /// failure when the init system already knows that the start has failed
  /// (nothing more will come up), else nothing, meaning keep waiting.
  virtual std::optional<std::string> start_has_failed(Base&) { return std::nullopt; }
  /// True when nothing watches the started daemon but the tool itself (an
  /// init script, a program started directly): the service object then
  /// confirms a moment after the wait that the daemon it found stays up. An
  /// init system that supervises the daemon answers that itself.
  virtual bool settle_after_start() const { return false; }
  /// Throws, with the reason, when a start through this adapter could not
  /// even be tried (it would have nothing to run). Asked before a running
  /// service is stopped: a restart never takes down what it cannot start.
  virtual void verify_startable(Base&) {}
};

}  // namespace Halyard::ServiceManager
