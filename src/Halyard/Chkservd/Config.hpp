#pragma once
// Where the service monitor keeps its configuration.

#include <string>

namespace Halyard::Chkservd::Config {

/// One check definition file per monitored service, named after the service.
inline std::string chkservd_dir = "/etc/halyard/chkserv.d";

}  // namespace Halyard::Chkservd::Config
