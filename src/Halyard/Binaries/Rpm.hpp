#pragma once
// rpm, and the installed-version query of rpm-based systems.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Halyard/Binaries/Role/Cmd.hpp"

namespace Halyard::Binaries {

/// What an installed-version query printed: versions of installed packages,
/// and the names the tool said are not installed.
struct VersionAnswer {
  std::map<std::string, std::string> versions;
  std::set<std::string> not_installed;
};

class Rpm : public Role::Cmd {
 public:
  /// The first executable of these is the program.
  static inline std::vector<std::string> PROGRAMS = {"/usr/bin/rpm", "/bin/rpm"};
  /// rpm's database locks (the sqlite and the Berkeley DB back ends).
  static inline std::vector<std::string> LOCK_FILES = {"/var/lib/rpm/.rpm.lock", "/var/lib/rpm/.dbenv.lock"};
  /// The lock rpm, yum and dnf commands of this system share.
  static inline std::string HELD_LOCK = "rpm";

  std::string class_name() const override { return "Halyard::Binaries::Rpm"; }
  std::string bin_path() const override;
  std::vector<std::string> locks_to_wait_for() const override { return LOCK_FILES; }
  std::string lock_to_hold() const override { return HELD_LOCK; }
  /// Queries (a first argument "-q…" or "--query") take no lock.
  bool needs_lock(const std::vector<std::string>& args) const override;

  /// Installed package -> version ("1.2-3.el9", with with_arch_suffix
  /// "1.2-3.el9.x86_64"); packages that are not installed are absent. Throws
  /// ProgrammingError for no names, InvalidArgument for a bad name, and
  /// Generic (after logging the output) when rpm fails without accounting
  /// for every package.
  std::map<std::string, std::string> get_version(const std::vector<std::string>& packages);
};

/// Reads the query output: "package NAME is not installed" lines, "NAME VERSION"
/// lines, and any other line as a name without a version.
VersionAnswer parse_rpm_query(std::string_view output);

}  // namespace Halyard::Binaries
