#pragma once
// Whether a service is switched on, through disable marker files and a few
// configuration-controlled rules.
//
// Results of is_enabled: 1 enabled, 0 disabled, -1 not determinable (counts
// as enabled).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Services::Enabled {

/// Default marker pair of a service: DISABLE_DIR + name + each suffix. The
/// first is the one touch_disable_file creates, and the one the legacy
/// disabled test looks at.
inline std::string DISABLE_DIR = "/etc/halyard/disabled/";
inline std::string DISABLE_SUFFIX_FIRST = ".manual";
inline std::string DISABLE_SUFFIX_SECOND = ".admin";

int is_enabled(std::string_view service);
/// Whether the service is switched through marker files at all.
bool service_has_files(std::string_view service);
/// Ordered marker paths of the service, or nothing.
std::optional<std::vector<std::string>> get_files_for_service(std::string_view service);
/// The first default marker, whatever the service's own list is.
std::string first_default_marker(std::string_view service);
/// Creates the service's first marker file; true on success or when already off.
bool touch_disable_file(std::string_view service);
/// Deletes every marker file that is a regular file (links are left alone).
bool remove_disable_files(std::string_view service);

}  // namespace Halyard::Services::Enabled
