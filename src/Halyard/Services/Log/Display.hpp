#pragma once
// Shows a daemon's start-up log after an action.

#include <memory>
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
  /// Displays the service's start-up log (the systemd status report's log
  /// lines, or the start-up log file) under its heading when there is one.
  /// The recent lines of the system's log files are not shown yet.
  void show_startup_log();

 private:
  std::shared_ptr<Output> output_obj_;
  std::string service_;
  const ServiceManager::UnitProperties* unit_;
};

}  // namespace Halyard::Services::Log
