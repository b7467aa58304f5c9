/*
 * Locates database server programs by trying each alternative name in order through
 * FindBin::findbin. MySQL is searched in MYSQLD_DIRS, and PostgreSQL in findbin's default
 * directories.
 */
#include "Halyard/DbUtils.hpp"

#include "Halyard/FindBin.hpp"

namespace Halyard::DbUtils {

namespace {

// The first name found wins and clears `untestable`. If none is found, `untestable` is the OR of
// each name's flag: "mysqld" not untestable plus "mariadbd" untestable gives true.
std::optional<std::string> find_any(const std::vector<std::string>& names,
                                    const std::optional<std::vector<std::string>>& dirs, bool* untestable) {
  bool any_untestable = false;
  for (const auto& name : names) {
    bool this_untestable = false;
    if (auto p = FindBin::findbin(name, dirs, &this_untestable)) {
      if (untestable) *untestable = false;
      return p;
    }
    any_untestable = any_untestable || this_untestable;
  }
  if (untestable) *untestable = any_untestable;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_mysqld(bool* untestable) { return find_any(MYSQLD_NAMES, MYSQLD_DIRS, untestable); }

std::optional<std::string> find_postmaster(bool* untestable) {
  // nullopt leaves the directory choice to findbin's defaults.
  return find_any(POSTMASTER_NAMES, std::nullopt, untestable);
}

}  // namespace Halyard::DbUtils
