#include "Halyard/Pkgr.hpp"

#include "Halyard/Exception.hpp"
#include "Halyard/OS.hpp"
#include "Halyard/Pkgr/Apt.hpp"
#include "Halyard/Pkgr/Yum.hpp"
#include "Halyard/Term/Visible.hpp"

namespace Halyard::Pkgr {
namespace {

std::unique_ptr<Base> g_backend;

}  // namespace

std::unique_ptr<Base> create(std::string_view module) {
  if (module == "Yum") return std::make_unique<Yum>();
  if (module == "Apt") return std::make_unique<Apt>();
  return nullptr;
}

Base& backend() {
  if (!g_backend) {
    const std::string module = OS::package_manager_module();
    g_backend = create(module);
    // Only a distribution or release the tables do not know names no back end
    // (the generic class): a fact about the machine, not a fault of the code.
    if (!g_backend)
      throw Exception::create_raw("Generic", "The package database cannot be queried on " + Term::visible(OS::distro()) +
                                                 " " + Term::visible(OS::major()) +
                                                 ": this system has no package back end for that distribution and release.");
  }
  return *g_backend;
}

void reset() { g_backend.reset(); }

std::optional<std::string> get_package_version(std::string_view package) {
  return backend().get_package_version(package);
}

std::map<std::string, std::string> get_version_for_packages(const std::vector<std::string>& packages) {
  return backend().get_version_for_packages(packages);
}

std::map<std::string, std::string> get_version_with_arch_suffix(const std::vector<std::string>& packages) {
  return backend().get_version_with_arch_suffix(packages);
}

std::string name() { return backend().name(); }

}  // namespace Halyard::Pkgr
