#pragma once
// Installed package versions.

#include <optional>
#include <string>
#include <string_view>

namespace Halyard::Pkgr {

/// The installed version of a package, or nothing when it is not installed.
/// Package queries are not part of this tool yet: nothing is reported installed.
std::optional<std::string> get_package_version(std::string_view package);

}  // namespace Halyard::Pkgr
