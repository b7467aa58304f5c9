/*
 * Derives the arch-suffixed query and the single-package query from each back end's own
 * get_version_for_packages.
 */
#include "Halyard/Pkgr/Base.hpp"

#include <utility>

namespace Halyard::Pkgr {

std::map<std::string, std::string> Base::get_version_with_arch_suffix(const std::vector<std::string>& packages) {
  // The Restore guard puts the flag back even when the query throws, so later answers are not left
  // suffixed.
  const bool before = std::exchange(with_arch_suffix, true);
  struct Restore {
    bool& flag;
    bool value;
    ~Restore() { flag = value; }
  } restore{with_arch_suffix, before};
  return get_version_for_packages(packages);
}

std::optional<std::string> Base::get_package_version(std::string_view package) {
  const std::string name(package);
  auto versions = get_version_for_packages({name});
  auto it = versions.find(name);
  // A missing key means not installed, because a failed query throws instead of returning.
  if (it == versions.end()) return std::nullopt;
  return it->second;
}

}  // namespace Halyard::Pkgr
