/*
 * Decides which yum command lines take the package lock and adds dnf's own lock file to rpm's.
 */
#include "Halyard/Binaries/Yum.hpp"

#include <algorithm>

namespace Halyard::Binaries {

bool Yum::needs_lock(const std::vector<std::string>& args) const {
  for (const auto& a : args) {
    if (!a.empty() && a[0] == '-') continue;
    return std::find(READ_ONLY.begin(), READ_ONLY.end(), a) == READ_ONLY.end();
  }
  // No sub-command at all still locks.
  return true;
}

std::vector<std::string> Dnf::locks_to_wait_for() const {
  auto locks = Rpm::LOCK_FILES;
  locks.push_back(DNF_LOCK_FILE);
  return locks;
}

}  // namespace Halyard::Binaries
