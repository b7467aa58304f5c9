#pragma once
// yum (and, derived, dnf): package commands that change the database lock;
// the read-only sub-commands do not.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "Halyard/Binaries/Rpm.hpp"

namespace Halyard::Binaries {

class Yum : public Role::Cmd {
 public:
  static inline std::string PROGRAM = "/usr/bin/yum";
  /// Sub-commands that only read.
  static constexpr std::array<std::string_view, 7> READ_ONLY = {"check-update", "info",   "list",  "provides",
                                                                "repolist",     "search", "repoquery"};

  std::string class_name() const override { return "Halyard::Binaries::Yum"; }
  std::string bin_path() const override { return PROGRAM; }
  std::vector<std::string> locks_to_wait_for() const override { return Rpm::LOCK_FILES; }
  std::string lock_to_hold() const override { return Rpm::HELD_LOCK; }
  /// The first argument that is not an option is the sub-command.
  bool needs_lock(const std::vector<std::string>& args) const override;
};

class Dnf : public Yum {
 public:
  static inline std::string PROGRAM = "/usr/bin/dnf";
  static inline std::string DNF_LOCK_FILE = "/var/lib/dnf/rpmdb_lock.pid";

  std::string class_name() const override { return "Halyard::Binaries::Dnf"; }
  std::string bin_path() const override { return PROGRAM; }
  std::vector<std::string> locks_to_wait_for() const override;
};

/// repoquery only reads repository metadata: never locks.
class RepoQuery : public Role::Cmd {
 public:
  static inline std::string PROGRAM = "/usr/bin/repoquery";
  std::string class_name() const override { return "Halyard::Binaries::RepoQuery"; }
  std::string bin_path() const override { return PROGRAM; }
  std::vector<std::string> locks_to_wait_for() const override { return Rpm::LOCK_FILES; }
};

}  // namespace Halyard::Binaries
