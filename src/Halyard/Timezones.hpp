#pragma once
// The system's time zone: its name (what daemons get in TZ), the list of
// known zone names, and setting the zone.

#include <unistd.h>

#include <ctime>
#include <functional>
#include <string>

#include "Halyard/OS.hpp"
#include <vector>

namespace Halyard::Timezones {

/// The local-time file: a link into ZONEINFO_DIR, or a copy of a zone file.
inline std::string LOCALTIME_FILE = "/etc/localtime";
/// The compiled zone files.
inline std::string ZONEINFO_DIR = "/usr/share/zoneinfo";
/// The zone table: country code(s), coordinates, zone name per line.
inline std::string ZONE_TABLE = "/usr/share/zoneinfo/zone.tab";
/// The zone list cache: one zone name per line, 0644, written by root.
inline std::string ZONE_CACHE_FILE = "/var/halyard/timezones.cache";
/// Seconds the zone list cache is believed.
inline time_t CACHE_LIFETIME = 86400;
/// The clock configuration of the sysconfig method (ZONE="...").
inline std::string CLOCK_FILE = "/etc/sysconfig/clock";
/// The time service's command, and how long it may take (seconds).
inline std::string TIMEDATECTL = "/usr/bin/timedatectl";
inline double TIME_SERVICE_TIMEOUT = 30;
/// The zone when nothing better is known.
inline std::string DEFAULT_ZONE = "UTC";
/// Every compiled zone file holds this text (at its start).
inline std::string ZONE_FILE_MARKER = "TZif";

/// How the distribution sets the zone: "timedatectl" or "sysconfig".
inline std::function<std::string()> setup_tz_method = [] { return OS::setup_tz_method(); };
/// Whether this process may write system files (the superuser).
inline std::function<bool()> is_superuser = [] { return ::geteuid() == 0; };
/// Where warnings go (empty: the shared logger's warn).
inline std::function<void(const std::string&)> report_warning;

/// What daemons get in TZ: the current zone without a leading "posix/";
/// ":" followed by LOCALTIME_FILE when that is a regular file matching no
/// known zone (the file itself then describes the zone).
std::string calculate_TZ_env();

/// The current zone name: the local-time link's target below ZONEINFO_DIR
/// (without "Etc/"); for a regular local-time file, the first known zone
/// whose file has the same content; without a local-time file, the
/// time service's zone (as root, the link is then made and the zone set).
/// DEFAULT_ZONE when none of these answers. With `noposix` a leading
/// "posix/" is removed.
std::string get_current_timezone(bool noposix = false);

/// The known zone names, kept for the process: the cache file while it is
/// fresh and trustworthy, else the zone table (else every zone file below
/// ZONEINFO_DIR), always holding DEFAULT_ZONE. Root rewrites the cache.
const std::vector<std::string>& gettimezones();

/// True when `zone` is a known zone name.
bool is_valid(const std::string& zone);

/// Sets the system's zone by the distribution's method; an unknown zone does
/// nothing. True when the method succeeded. An unknown method is a fatal
/// logged error.
bool set(const std::string& zone);

/// Forgets the zone list kept for the process.
void clear_cache();

}  // namespace Halyard::Timezones
