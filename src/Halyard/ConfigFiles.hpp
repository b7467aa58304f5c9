#pragma once
// Fixed locations of the product's configuration trees shared by several
// modules.

#include <string>

namespace Halyard::ConfigFiles {

/// Dormancy switch files of the daemons that can go dormant, and the
/// fast-test marker (see Halyard::Services::Dormant).
inline std::string DORMANT_SERVICES_DIR = "/var/halyard/dormant_services";

}  // namespace Halyard::ConfigFiles
