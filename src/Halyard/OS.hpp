#pragma once
// Which distribution this is, and what the tool needs to know about it.
//
// One OS instance per process, made on first use: the identity (see
// OS/Identity.hpp) and the data class of the distribution and major version
// ("Debian12"), or the generic Linux class. Every answer comes from that
// class's table (OS/Data.hpp); queries answer copies, so clear_cache() never
// leaves a caller with a dangling reference.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Halyard/OS/Data.hpp"
#include "Halyard/OS/Identity.hpp"

namespace Halyard::OS {

/// Distribution identifier used when os-release names none.
inline std::string GENERIC_DISTRO = "linux";
/// Between the display name and the major version in lookup_pretty_distro.
inline constexpr std::string_view PRETTY_SEPARATOR = " ";

// Identity fields of the instance.
std::string kernel();
std::string distro();
std::string major();
std::string minor();
std::string build();
/// Class name of the instance's data class ("Debian12", "Linux").
std::string data_class();

/// The answer to a named query; an unknown name throws ProgrammingError.
Value query(std::string_view name);
/// Every query name, sorted.
std::vector<std::string> supported_methods();

// The queries the tool uses.
/// Service word -> systemd unit name; a word absent from it keeps its name.
Map systemd_service_name_map();
/// Path of the mail log.
std::string maillog_path();
/// Path of the cron daemon's program.
std::string cron_bin_path();
/// Program name -> directory, for programs whose place differs by distribution.
Map binary_locations();
/// "apt", "dnf"; empty when no package manager is known.
std::string package_manager();
/// Class of the package back end under Halyard::Pkgr ("Apt", "Yum"); empty
/// when none is known.
std::string package_manager_module();
/// Package commands run as root get a fresh terminal as input.
bool retry_rpm_cmd_no_tty_hack();
/// How the system time zone is set: TZ_METHOD_TIMEDATECTL or TZ_METHOD_SYSCONFIG.
std::string setup_tz_method();
/// Family of the distribution: "debian", "ubuntu", "rhel", "linux".
std::string base_distro();

/// 1 when the list answered by `query_name` holds `value` (an undefined value
/// matches an undefined element), else 0. A query that does not answer a
/// list throws ProgrammingError naming it.
int list_contains_value(std::string_view query_name, const std::optional<std::string>& value);

/// Throws `message` (or a default) on the Ubuntu family.
void assert_unreachable_on_ubuntu(const std::optional<std::string>& message = std::nullopt);

/// "Almalinux8" (letters then digits, first letter upper-cased) -> "AlmaLinux 8"
/// for a supported distribution and major version; otherwise nothing.
std::optional<std::string> lookup_pretty_distro(std::string_view target);

/// Removes the identity cache link unless the custom-identity link exists:
/// 1 when it removed (or tried to), 0 when the custom link is present.
int flush_disk_caches();

/// Forget the instance: the next query reads the identity again.
void clear_cache();
void clear_cache_after_cloudlinux_update();

}  // namespace Halyard::OS
