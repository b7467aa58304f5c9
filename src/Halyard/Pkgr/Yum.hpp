#pragma once
// The back end of rpm-based distributions: versions come from rpm itself.

#include <memory>

#include "Halyard/Binaries/Rpm.hpp"
#include "Halyard/Binaries/Yum.hpp"
#include "Halyard/Pkgr/Base.hpp"

namespace Halyard::Pkgr {

class Yum : public Base {
 public:
  std::string name() const override { return "yum"; }
  std::map<std::string, std::string> get_version_for_packages(const std::vector<std::string>& packages) override;

  // Command objects, made on first use and kept.
  Binaries::Rpm& rpm();
  Binaries::Dnf& dnf();
  Binaries::RepoQuery& repoquery();

 private:
  std::unique_ptr<Binaries::Rpm> rpm_;
  std::unique_ptr<Binaries::Dnf> dnf_;
  std::unique_ptr<Binaries::RepoQuery> repoquery_;
};

}  // namespace Halyard::Pkgr
