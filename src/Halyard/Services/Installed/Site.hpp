#pragma once
// Whether the daemon of a site definition is installed, for a service the
// product itself does not name. The product's rules and the service
// monitor's check files know nothing of an administrator's own daemon; its
// definition does: the daemon is installed when its systemd unit, its init
// script or its program exists, and every package the definition names is
// installed.
//
// Only what was seen counts. A path that cannot be tested, a systemctl that
// does not answer or a package query that fails tells nothing: the daemon
// then counts as installed, with one warning line per open question,
// because "not installed" refuses the service.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Services::Installed::Site {

struct Evidence {
  std::string service;                ///< the service word, for the warnings
  std::string unit;                   ///< the systemd unit ("demo" or "demo.service")
  std::vector<std::string> scripts;   ///< names looked for in the init-script directory
  std::optional<std::string> binary;  ///< full path of the daemon's program
  std::vector<std::string> packages;  ///< packages that must be installed
};

/// Nothing when the daemon counts as installed; otherwise what was looked
/// for and not found, as a clause for a message ("there is no unit
/// demo.service, no init script /etc/init.d/demo and no program /x", or
/// "its package \"p\" is not installed").
std::optional<std::string> not_installed(const Evidence& evidence);

/// The installed version of a package, nothing when it is not installed;
/// throws when the query fails. Halyard::Pkgr by default; a seam for tests.
extern std::function<std::optional<std::string>(std::string_view)> package_version;

}  // namespace Halyard::Services::Installed::Site
