#pragma once
// The process list when /proc cannot be used: read from the `ps` program.
// Answers records of the same shape as PsParser::fast_parse_ps for the same
// options (statistics come from ps's own figures).

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "Halyard/PsParser.hpp"

namespace Halyard::PsParser::Fallback {

/// The ps program (started from an argument vector, never through a shell).
inline std::string PS_PROGRAM = "/bin/ps";

std::vector<Record> parse_ps(const Options& options = {});

/// Parses the output of PS_PROGRAM run with the columns that parse_ps asks
/// for; exposed so that the parser can be tested on fixed text.
std::vector<Record> parse_ps_output(const std::string& text, const Options& options);

/// Seconds a capture_output child may run before it is killed; its output is
/// then no answer.
inline double CAPTURE_TIMEOUT = 30;

/// Runs `argv` (argv[0] is the program path) with standard input on
/// /dev/null and standard error discarded, and answers its standard output,
/// or nothing when it could not be started or ran past CAPTURE_TIMEOUT. The
/// child is listed as one of the tool's helpers while it runs and is always
/// reaped; its wait status is left in Global::last_child_status() and, when
/// `child` is given, its PID there.
std::optional<std::string> capture_output(const std::vector<std::string>& argv, pid_t* child = nullptr);

}  // namespace Halyard::PsParser::Fallback
