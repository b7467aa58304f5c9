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
};

}  // namespace Halyard::ServiceManager
