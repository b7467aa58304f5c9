/*
 * Forwards each logging call to the shared default logger and returns its result unchanged, so
 * callers need no logger object.
 */
#include "Halyard/Debug.hpp"

namespace Halyard::Debug {

bool log_error(std::string_view message) { return Logger::default_logger().error(message); }
bool log_warn(std::string_view message) { return Logger::default_logger().warn(message); }
bool log_info(std::string_view message) { return Logger::default_logger().info(message); }
// `where` defaults in the declaration, so it is evaluated at the caller's site and the logger
// records the caller's position rather than this file's.
std::optional<LogRecord> log_debug(std::string_view message, const DebugSettings& settings,
                                   std::source_location where) {
  return Logger::default_logger().debug(message, settings, where);
}
// Declared [[noreturn]], so these depend on the logger's panic and die throwing rather than
// returning.
void log_panic(std::string_view message) { Logger::default_logger().panic(message); }
void log_die(std::string_view message) { Logger::default_logger().die(message); }
bool log_invalid(std::string_view message) { return Logger::default_logger().invalid(message); }
bool log_deprecated(std::string_view message) { return Logger::default_logger().deprecated(message); }

}  // namespace Halyard::Debug
