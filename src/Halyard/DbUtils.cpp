#include "Halyard/DbUtils.hpp"

#include "Halyard/FindBin.hpp"

namespace Halyard::DbUtils {

std::optional<std::string> find_mysqld() {
  for (const auto& name : MYSQLD_NAMES)
    if (auto p = FindBin::findbin(name, MYSQLD_DIRS)) return p;
  return std::nullopt;
}

std::optional<std::string> find_postmaster() {
  for (const auto& name : POSTMASTER_NAMES)
    if (auto p = FindBin::findbin(name)) return p;
  return std::nullopt;
}

}  // namespace Halyard::DbUtils
