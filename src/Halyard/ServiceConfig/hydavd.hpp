#pragma once
// Whether the web-disk and calendar daemon has anything to serve.

#include <string>

namespace Halyard::ServiceConfig::hydavd {

/// The product writes this file when neither web disks nor calendars are
/// offered on the server.
inline std::string NOT_NEEDED_FILE = "/etc/halyard/hydavd/not_needed";

/// False exactly when the not-needed file exists; a path that cannot be
/// tested counts as absent (the daemon is kept).
bool is_needed();

}  // namespace Halyard::ServiceConfig::hydavd
