#pragma once
// Distribution-specific facts.

#include <map>
#include <string>

namespace Halyard::OS {

/// Service name -> systemd unit name, where the distribution names a unit
/// differently from the service. The per-distribution data layer is not part
/// of this tool yet: no service is renamed.
const std::map<std::string, std::string>& systemd_service_name_map();

/// Path of the cron daemon program (Debian's "cron").
std::string cron_bin_path();

}  // namespace Halyard::OS
