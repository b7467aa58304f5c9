#include "Halyard/Pkgr.hpp"

namespace Halyard::Pkgr {

std::optional<std::string> get_package_version(std::string_view) { return std::nullopt; }

}  // namespace Halyard::Pkgr
