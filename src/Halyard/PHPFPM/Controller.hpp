#pragma once
// The PHP versions installed side by side.

#include <string>
#include <vector>

namespace Halyard::PHPFPM::Controller {

/// One directory per PHP version (<VERSIONS_DIR>/<version>/sbin/php-fpm).
inline std::string VERSIONS_DIR = "/opt/halyard/php";

/// Versions whose PHP-FPM program is an executable file, sorted; empty when
/// the directory is missing or unreadable. With `untestable`, it is set when
/// the directory or a program could not be tested for a reason other than
/// its absence: an empty answer is then no proof that PHP-FPM is absent.
std::vector<std::string> get_phpfpm_versions(bool* untestable = nullptr);

}  // namespace Halyard::PHPFPM::Controller
