#pragma once
// The spam daemon's own switch, beside the generic disable markers.

#include <string>

namespace Halyard::Services::Enabled::Spamd {

inline std::string DISABLE_FILE = "/etc/halyard/spamd/disabled";

/// 0 when the switch-off file exists, 1 when it does not. Throws
/// Halyard::Exception when the path cannot be tested.
int is_enabled();

}  // namespace Halyard::Services::Enabled::Spamd
