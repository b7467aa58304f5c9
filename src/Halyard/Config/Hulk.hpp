#pragma once
// State of the brute-force protection daemon (hyhulkd): it runs when its
// switch file exists.

#include <string>

namespace Halyard::Config::Hulk {

inline std::string ENABLED_FILE = "/etc/halyard/hyhulkd/enabled";

/// 1 when the switch file is present, 0 when it is absent, -1 when the path
/// cannot be tested (a running daemon is then left alone).
int is_enabled();

}  // namespace Halyard::Config::Hulk
