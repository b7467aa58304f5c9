/*
 * The rpm-based back end builds its command objects on first use and keeps them, and it asks rpm
 * for versions.
 */
#include "Halyard/Pkgr/Yum.hpp"

namespace Halyard::Pkgr {

Binaries::Rpm& Yum::rpm() {
  if (!rpm_) rpm_ = std::make_unique<Binaries::Rpm>();
  return *rpm_;
}

Binaries::Dnf& Yum::dnf() {
  if (!dnf_) dnf_ = std::make_unique<Binaries::Dnf>();
  return *dnf_;
}

Binaries::RepoQuery& Yum::repoquery() {
  if (!repoquery_) repoquery_ = std::make_unique<Binaries::RepoQuery>();
  return *repoquery_;
}

std::map<std::string, std::string> Yum::get_version_for_packages(const std::vector<std::string>& packages) {
  // The flag is copied on every call because get_version_with_arch_suffix sets it on this object
  // only for one query.
  rpm().with_arch_suffix = with_arch_suffix;
  return rpm().get_version(packages);
}

}  // namespace Halyard::Pkgr
