#pragma once
// Fixed locations of the product's configuration files and trees shared by
// several modules. Tests point these elsewhere.

#include <string>

namespace Halyard::ConfigFiles {

/// The main configuration file (`key=value` lines, see Config/LoadConfig.hpp).
inline std::string halyard_config_file = "/etc/halyard/halyard.conf";
/// JSON copy of the main file's settings; trusted only when its modification
/// time is exactly the main file's plus one second.
inline std::string halyard_config_cache_file = "/etc/halyard/halyard.conf.cache";
/// Settings shipped by the product that fill keys missing from the main file
/// (same format); optional, the built-in defaults apply without it.
inline std::string halyard_config_defaults_file = "/usr/local/halyard/etc/halyard.conf.defaults";
/// Lock file that serialises loads that may save the main file. A separate
/// file, because a save replaces the main file by rename.
inline std::string halyard_config_lock_file = "/etc/halyard/halyard.conf.lock";
/// Dormancy switch files of the daemons that can go dormant, and the
/// fast-test marker (see Halyard::Services::Dormant).
inline std::string DORMANT_SERVICES_DIR = "/var/halyard/dormant_services";

}  // namespace Halyard::ConfigFiles
