#pragma once
// Local time as log timestamps, and the server's distance from UTC.
//
// Every answer is cached for the process: the last timestamp (per second and
// delimiter), the offset text and the offset in seconds. A change of the
// system's local-time file (the target of the link, or the file's
// modification time when it is not a link) empties every cache here, so a
// long-running process follows a change of the server's zone.

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Halyard::Time::Local {

/// The system's local-time file, watched for changes of the server's zone.
inline std::string LOCALTIME_FILE = "/etc/localtime";
/// The clock (seconds since the epoch); tests replace it.
inline std::function<std::time_t()> NOW = [] { return std::time(nullptr); };
/// Separator between the date and the time of day when none is given.
inline constexpr std::string_view DEFAULT_DELIMITER = " ";

/// "YYYY-MM-DD<delimiter>HH:MM:SS ±HHMM" for `time` (default: now) in the
/// process's local zone. The offset is the one in force at that moment.
std::string localtime2timestamp(std::optional<std::time_t> time = std::nullopt,
                                std::string_view delimiter = DEFAULT_DELIMITER);

/// The same text, made without the C library's zone code, for a signal
/// handler (async-signal-safe): `time` in a zone `offset_seconds` east of
/// UTC whose offset text is `offset` ("+0100", as
/// get_server_offset_as_offset_string() gives it), with a blank between the
/// date and the time of day. Writes at most STAMP_MAX characters to `out`
/// and answers how many.
inline constexpr size_t STAMP_MAX = 48;
size_t format_timestamp(char* out, std::time_t time, long offset_seconds, std::string_view offset) noexcept;

/// Offset from UTC as "+HHMM" / "-HHMM" for `time`, or for now (cached) when
/// no time is given. The sign is that of the whole offset, so a zone half an
/// hour behind UTC gives "-0030".
std::string get_server_offset_as_offset_string(std::optional<std::time_t> time = std::nullopt);

/// The current offset in seconds, negative west of UTC (cached); 0 when the
/// offset text cannot be read.
long get_server_offset_in_seconds();

/// Seconds for an offset text ("-0530" gives -19800); 0 when it does not
/// match `([-+]?[0-9]{2})([0-9]{2})`.
long offset_string_to_seconds(std::string_view offset);

/// Forgets every cache of this module (tests, or after changing TZ).
void clear_cache();

}  // namespace Halyard::Time::Local
