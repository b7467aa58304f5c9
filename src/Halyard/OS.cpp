#include "Halyard/OS.hpp"

namespace Halyard::OS {

const std::map<std::string, std::string>& systemd_service_name_map() {
  static const std::map<std::string, std::string> none;
  return none;
}

}  // namespace Halyard::OS
