#pragma once
// The foundation layer's debug facility: a process-wide debug level and
// logging calls that need no logger object. Every call goes to the one shared
// logger without options (Logger::default_logger()).

#include <optional>
#include <source_location>
#include <string_view>

#include "Halyard/Logger.hpp"

namespace Halyard::Debug {

/// Debug level of the process; Logger::debug writes only while it is
/// non-zero (or when forced).
inline int LEVEL = 0;
inline int level() { return LEVEL; }
inline void set_level(int value) { LEVEL = value; }

bool log_error(std::string_view message);
bool log_warn(std::string_view message);
bool log_info(std::string_view message);
/// Answers the record written, or nothing while debugging is off.
std::optional<LogRecord> log_debug(std::string_view message, const DebugSettings& settings = {},
                                   std::source_location where = std::source_location::current());
/// Log, then throw Halyard::Exception.
[[noreturn]] void log_panic(std::string_view message);
[[noreturn]] void log_die(std::string_view message);
bool log_invalid(std::string_view message);
bool log_deprecated(std::string_view message);

}  // namespace Halyard::Debug
