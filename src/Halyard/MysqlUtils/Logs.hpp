#pragma once
// Where the database server writes its error log.

#include <string>

namespace Halyard::MysqlUtils::Logs {

/// The MySQL/MariaDB error log (Debian's packaged default).
inline std::string ERROR_LOG_FILE = "/var/log/mysql/error.log";

/// The path of the database server's error log.
inline const std::string& get_mysql_error_log_file() { return ERROR_LOG_FILE; }

}  // namespace Halyard::MysqlUtils::Logs
