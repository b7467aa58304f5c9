#pragma once
// Where the web server keeps its files.

#include <string>

namespace Halyard::ConfigFiles::Apache {

/// The web server's error log (Debian's apache2 layout).
inline std::string ERROR_LOG = "/var/log/apache2/error.log";

/// The path of the web server's error log.
inline const std::string& file_error_log() { return ERROR_LOG; }

}  // namespace Halyard::ConfigFiles::Apache
