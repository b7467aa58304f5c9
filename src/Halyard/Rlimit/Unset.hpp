#pragma once
// The resource-limit reset applied to the tool's own process before it starts
// a daemon (the daemon inherits the limits).

namespace Halyard::Rlimit::Unset {

/// Sets the configured memory limits (RSS and AS) and the core-dump limit
/// (Halyard::Rlimit::set_rlimit with the configured limit). Never raises; a
/// failure is logged as a warning and its result is not used.
void unset_rlimits();

}  // namespace Halyard::Rlimit::Unset
