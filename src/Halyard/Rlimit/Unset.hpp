#pragma once
// The resource-limit reset applied to the tool's own process before it starts
// a daemon (the daemon inherits the limits).

namespace Halyard::Rlimit::Unset {

/// Never raises; its result is not used. The configured memory and core
/// limits are not part of this tool yet, so nothing is changed.
void unset_rlimits();

}  // namespace Halyard::Rlimit::Unset
