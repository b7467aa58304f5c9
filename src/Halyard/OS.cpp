#include "Halyard/OS.hpp"

#include "Halyard/Binaries.hpp"

namespace Halyard::OS {

const std::map<std::string, std::string>& systemd_service_name_map() {
  static const std::map<std::string, std::string> none;
  return none;
}

std::string cron_bin_path() { return Binaries::path("cron"); }

}  // namespace Halyard::OS
