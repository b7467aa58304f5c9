#pragma once
// rpm, and the installed-version query of rpm-based systems.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Halyard/Binaries/Role/Cmd.hpp"

namespace Halyard::Binaries {

/// What an installed-version query said about each asked name: its version,
/// an explicit "not installed", or nothing at all (a failed query).
struct VersionAnswer {
  std::map<std::string, std::string> versions;
  std::set<std::string> not_installed;
  std::vector<std::string> unanswered;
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
  /// "1.2-3.el9.x86_64"), keyed by the names as asked ("foo" or "foo.x86_64");
  /// packages that are not installed are absent. Throws ProgrammingError for
  /// no names, InvalidArgument for a bad name, and Generic (after logging the
  /// output) when rpm does not account for every name, reports an error, or
  /// does not end by itself.
  std::map<std::string, std::string> get_version(const std::vector<std::string>& packages);
};

/// Answers the asked names from the query output: "NAME VERSION ARCH" lines
/// (the ARCH may be missing) answer NAME and NAME.ARCH, "package NAME is not
/// installed" lines the NAME exactly as asked; other lines answer nothing.
VersionAnswer parse_rpm_query(std::string_view output, const std::vector<std::string>& asked, bool with_arch_suffix);
/// True when rpm's standard error holds an error line ("error: ...").
bool rpm_reported_error(std::string_view errors);

}  // namespace Halyard::Binaries
