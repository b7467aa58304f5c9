#pragma once
// The back end of Debian and Ubuntu: versions come from dpkg-query.

#include <memory>
#include <string_view>

#include "Halyard/Binaries/Debian/Tool.hpp"
#include "Halyard/Binaries/Rpm.hpp"
#include "Halyard/Pkgr/Base.hpp"

namespace Halyard::Pkgr {

class Apt : public Base {
 public:
  /// Between the version and the architecture with with_arch_suffix.
  static constexpr std::string_view ARCH_SEPARATOR = ".";

  std::string name() const override { return "apt"; }
  std::map<std::string, std::string> get_version_for_packages(const std::vector<std::string>& packages) override {
    return installed_packages(packages);
  }
  /// Installed package -> version, keyed by the names as asked. A package
  /// dpkg knows but that is not installed (removed, configuration files
  /// left) is absent; a query that does not account for every name throws.
  std::map<std::string, std::string> installed_packages(const std::vector<std::string>& packages);

  Binaries::Debian::DpkgQuery& dpkg_query();
  Binaries::Debian::Dpkg& dpkg();
  Binaries::Debian::AptCache& apt_cache();

 private:
  std::unique_ptr<Binaries::Debian::DpkgQuery> dpkg_query_;
  std::unique_ptr<Binaries::Debian::Dpkg> dpkg_;
  std::unique_ptr<Binaries::Debian::AptCache> apt_cache_;
};

/// Answers the asked names ("name" or "name:arch") from dpkg-query's output
/// ("STATUS NAME VERSION ARCH" lines, matched by name and, when asked, arch)
/// and its "no packages found matching NAME" complaints (matched as asked).
Binaries::VersionAnswer parse_dpkg_query(std::string_view output, std::string_view errors,
                                         const std::vector<std::string>& asked, bool with_arch_suffix);

}  // namespace Halyard::Pkgr
