#pragma once
// The few process-wide values the system keeps: the argument list that the
// argument parser rewrites, the invocation name, the status of the last child
// reaped by the simple capture calls and fork helpers, the debug epoch and
// where the journal stood when the action began.
// Everything else is passed explicitly. Tests reset all of it with reset().

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Halyard::Global {

/// Arguments after the program name; the argument parser consumes from it.
std::vector<std::string>& argv();
/// Name the program was invoked under (argv[0] as given).
std::string& program_name();
/// Classic wait status of the last child (exit code * 256 + signal), -1 when
/// the last program did not start.
int& last_child_status();
/// Monotonic seconds of the first debug line of the process, once set.
std::optional<double>& debug_epoch();
/// Where the journal of each unit stood when the run's action began: the
/// unit's name, then the cursor of its last entry, or "" when it had none.
/// A unit missing here was not marked (its journal could not be read).
std::map<std::string, std::string>& journal_marks();

/// Stores argc/argv at start-up.
void init(int argc, const char* const* argv);
/// Back to the state of a freshly started process.
void reset();

}  // namespace Halyard::Global
