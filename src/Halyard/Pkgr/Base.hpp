#pragma once
// A package back end: which packages are installed, in which version.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Pkgr {

class Base {
 public:
  virtual ~Base() = default;
  /// Short name ("yum", "apt").
  virtual std::string name() const = 0;
  /// Installed package -> version, for those of `packages` that are
  /// installed, keyed by the names as given ("foo:amd64", "foo.x86_64"). A
  /// query that fails, or says nothing about a name, throws (it never
  /// answers "not installed").
  virtual std::map<std::string, std::string> get_version_for_packages(const std::vector<std::string>& packages) = 0;
  /// The same with the architecture appended to each version.
  std::map<std::string, std::string> get_version_with_arch_suffix(const std::vector<std::string>& packages);
  /// The installed version of one package; nothing when it is not installed.
  std::optional<std::string> get_package_version(std::string_view package);

  /// Version answers end with the architecture.
  bool with_arch_suffix = false;
};

}  // namespace Halyard::Pkgr
