#pragma once
// Installed package versions, through the back end of this distribution
// (OS::package_manager_module: Halyard::Pkgr::Yum or Halyard::Pkgr::Apt),
// made on first use and kept for the process.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Halyard/Pkgr/Base.hpp"

namespace Halyard::Pkgr {

/// The process's back end; throws Generic naming the distribution and release
/// when this system has none for it (a distribution or release it does not
/// know).
Base& backend();
/// The back end of a module name ("Yum", "Apt"); nullptr for any other.
std::unique_ptr<Base> create(std::string_view module);
/// Forget the back end (tests, or after the distribution changed).
void reset();

/// The installed version of a package, or nothing when it is not installed.
/// A query that fails throws rather than answering "not installed".
std::optional<std::string> get_package_version(std::string_view package);
std::map<std::string, std::string> get_version_for_packages(const std::vector<std::string>& packages);
std::map<std::string, std::string> get_version_with_arch_suffix(const std::vector<std::string>& packages);
/// The back end's short name.
std::string name();

}  // namespace Halyard::Pkgr
