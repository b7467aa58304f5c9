#pragma once
// The usage text of the restart tool.

#include <string>

namespace Halyard::RestartSrv::Help {

/// Prints the usage for `service` (or the generic form) on standard output
/// and answers the exit status of a --help run (0).
int usage(const std::string& service);

}  // namespace Halyard::RestartSrv::Help
