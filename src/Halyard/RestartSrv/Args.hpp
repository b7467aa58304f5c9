#pragma once
// The action codes and the command-line option parser of the restart tool.

#include <optional>
#include <string>
#include <vector>

namespace Halyard::RestartSrv {

constexpr int RESTART = 1;
constexpr int STOP = -1;
constexpr int RELOAD = -2;

/// What parseargv found, in the order of its six answers.
struct ParsedArgs {
  int action = RESTART;               // RESTART, STOP, RELOAD or 0 (status/check)
  bool check = false;
  bool status = false;
  int verbose = 0;                    // 0 normal, 1 verbose, 2 debug
  std::optional<std::string> attempt; // as given
  std::optional<bool> graceful;       // nullopt: the service decides
  bool operator==(const ParsedArgs&) const = default;
};

/// Parses the process's argument list (Halyard::Global::argv()); options are
/// applied in order, so a later one overrides an earlier one. Unknown
/// arguments are left in the list, in order. Long options may be written with
/// one or two dashes, values as --attempt=N or --attempt N, negations as
/// --noX or --no-X. Prints the check-mode header when asked to.
ParsedArgs parseargv();

std::vector<std::string> _get_argv();
void _set_argv(std::vector<std::string> args);

/// Header printed before a check when RESTARTSRV_CHECKMODE_HEADER is true.
inline const char* CHECKMODE_HEADER = "Service health check:\n";

}  // namespace Halyard::RestartSrv
