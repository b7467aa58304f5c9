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
  /// Displays the start-up log. The start-up log readers are not part of this
  /// tool yet, so nothing is shown.
  void show_startup_log();

 private:
  std::shared_ptr<Output> output_obj_;
  std::string service_;
  const ServiceManager::UnitProperties* unit_;
};

}  // namespace Halyard::Services::Log
