#pragma once
// Where the database servers' programs are.

#include <optional>
#include <string>
#include <vector>

namespace Halyard::DbUtils {

/// Directories searched for the MySQL server program, in order.
inline std::vector<std::string> MYSQLD_DIRS = {"/usr/sbin",       "/usr/bin",     "/usr/local/sbin",
                                               "/usr/local/bin",  "/usr/libexec", "/usr/local/mysql/bin"};
/// Alternative names of the MySQL server program (MariaDB renamed it).
inline std::vector<std::string> MYSQLD_NAMES = {"mysqld", "mariadbd"};
/// Alternative names of the PostgreSQL server program, searched in the
/// default program directories.
inline std::vector<std::string> POSTMASTER_NAMES = {"postmaster", "postgres"};

/// The server program, or nothing; `untestable` as for FindBin::findbin.
std::optional<std::string> find_mysqld(bool* untestable = nullptr);
std::optional<std::string> find_postmaster(bool* untestable = nullptr);

}  // namespace Halyard::DbUtils
