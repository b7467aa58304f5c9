#include "Halyard/Pkgr.hpp"

#include "Halyard/Exception.hpp"
#include "Halyard/OS.hpp"
#include "Halyard/Pkgr/Apt.hpp"
#include "Halyard/Pkgr/Yum.hpp"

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
    if (!g_backend)
      throw Exception::create("ProgrammingError",
                              {{"message", "no package back end \"Halyard::Pkgr::" + module + "\" for the distribution \"" +
                                               OS::distro() + "\""}});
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
