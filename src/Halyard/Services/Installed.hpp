#pragma once
// Whether the software behind a service is present on this server.
//
// Services with a rule of their own are decided by it alone; every other
// service counts as installed when the service monitor has a check
// definition for it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Services::Installed {

/// Directories searched for programs whose location varies, in order.
inline std::vector<std::string> PROGRAM_SEARCH_DIRS = {
    "/usr/local/halyard/3rdparty/bin", "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};
/// Existence (not executability) of this file means the passive
/// fingerprinting tool is installed.
inline std::string P0F_PATH = "/usr/local/halyard/3rdparty/bin/p0f";
/// Where the product expects a known program (Halyard::Binaries::path);
/// a seam so that tests can point the rules at a fixture tree.
inline std::function<std::string(std::string_view)> binary_path;
/// Path of the cron daemon (Halyard::OS::cron_bin_path); a seam as above.
inline std::function<std::string()> cron_bin_path;

/// True when installed. A name with a character outside the permitted set
/// (ASCII letters, digits, "_", "-", ".", "@", not starting with "-" or ".")
/// is never installed and is logged with its control characters visible.
bool service_is_installed(std::string_view service);
/// True when the product has a rule of its own for the service (or always
/// counts it installed); every other service falls to the monitor's check
/// files here.
bool has_product_rule(std::string_view service);
/// The name as it appears in rule names: "-", "." and "@" become "_".
std::string code_name(std::string_view service);
/// The rule for a code name, or nothing when the service has none.
std::optional<std::function<bool()>> rule_for(std::string_view code_name);
/// What a service that service_is_installed finds missing lacks, as a
/// clause for a message: "the program /usr/sbin/clamd is not executable",
/// "the service monitor has no check definition /etc/halyard/chkserv.d/x".
/// Says what the rule of the service's own name tests, not whether it fails.
std::string why_not_installed(std::string_view service);
/// True when the monitor's check directory holds an entry named `service`.
bool _service_has_chkservd_file(std::string_view service);

}  // namespace Halyard::Services::Installed
