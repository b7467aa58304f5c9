#pragma once
// What the dpkg and apt tools share: their lock files, this system's lock
// name and the environment.

#include <string>
#include <vector>

#include "Halyard/Binaries/Role/Cmd.hpp"

namespace Halyard::Binaries::Debian {

class Tool : public Role::Cmd {
 public:
  /// dpkg's and apt's own locks.
  static inline std::vector<std::string> LOCK_FILES = {
      "/var/lib/dpkg/lock", "/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/triggers/Lock",
      "/var/lib/apt/lists/lock", "/var/cache/apt/archives/lock"};
  static inline std::string HELD_LOCK = "dpkg";
  /// Debconf asks only questions of this priority (none, non-interactively).
  static inline const std::string DEBIAN_PRIORITY = "critical";

  std::vector<std::string> locks_to_wait_for() const override { return LOCK_FILES; }
  std::string lock_to_hold() const override { return HELD_LOCK; }
  std::map<std::string, std::string> _setup_envs() const override {
    auto env = Cmd::_setup_envs();
    env["DEBIAN_PRIORITY"] = DEBIAN_PRIORITY;
    return env;
  }
};

/// dpkg-query only reads the database.
class DpkgQuery : public Tool {
 public:
  static inline std::string PROGRAM = "/usr/bin/dpkg-query";
  std::string class_name() const override { return "Halyard::Binaries::Debian::DpkgQuery"; }
  std::string bin_path() const override { return PROGRAM; }
};

/// apt-cache only reads the package lists.
class AptCache : public Tool {
 public:
  static inline std::string PROGRAM = "/usr/bin/apt-cache";
  std::string class_name() const override { return "Halyard::Binaries::Debian::AptCache"; }
  std::string bin_path() const override { return PROGRAM; }
};

/// dpkg: its query actions read, everything else changes the database.
class Dpkg : public Tool {
 public:
  static inline std::string PROGRAM = "/usr/bin/dpkg";
  std::string class_name() const override { return "Halyard::Binaries::Debian::Dpkg"; }
  std::string bin_path() const override { return PROGRAM; }
  bool needs_lock(const std::vector<std::string>& args) const override;
};

}  // namespace Halyard::Binaries::Debian
