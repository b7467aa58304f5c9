#pragma once
// The database client settings of the superuser.

#include <string>

namespace Halyard::MysqlUtils::MyCnf::Basic {

inline std::string MYCNF_FILE = "/root/.my.cnf";

/// True when the [client] section names a host other than the local one
/// (empty, "localhost", "127.0.0.1", "::1", "localhost.localdomain" or a
/// socket path are local). A missing or unreadable file is local.
bool is_remote_mysql();

}  // namespace Halyard::MysqlUtils::MyCnf::Basic
