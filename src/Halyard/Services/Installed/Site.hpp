#pragma once
// Whether the daemon of a site definition is installed, for a service the
// product itself does not name. The product's rules and the service
// monitor's check files know nothing of an administrator's own daemon; its
// definition does: the daemon is installed when there is something the tool
// can start it with (a unit systemd has loaded from a unit directory the
// tool drives, an executable init script, an executable program) and every
// package the definition names is installed.
//
// Only usable evidence counts. A link loop, a file that is not executable, a
// unit systemd cannot load or one it did not answer about is no evidence:
// with nothing usable the daemon is not installed, and a restart refuses it
// before anything is stopped. A package query that fails tells nothing: the
// daemon then counts as installed, with one warning line.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Services::Installed::Site {

struct Evidence {
  std::string service;                ///< the service word that was run, for the warnings
  std::string unit;                   ///< the systemd unit ("demo" or "demo.service")
  std::vector<std::string> scripts;   ///< names looked for in the init-script directory
  std::optional<std::string> binary;  ///< full path of the daemon's program
  std::vector<std::string> packages;  ///< packages that must be installed
  std::string served_as;              ///< its service_override, when it has one

  /// The service for a message: "\"word\"", with its override when it has one.
  std::string named() const;
};

/// Nothing when the daemon counts as installed; otherwise what was looked
/// for and not found or not usable, as a clause for a message ("there is no
/// unit demo.service, no init script /etc/init.d/demo and no program /x",
/// "there is no unit demo.service; the init script /etc/init.d/demo cannot
/// be used (Too many levels of symbolic links)", or "its package \"p\" is
/// not installed"). Throws when systemctl does not answer in time.
std::optional<std::string> not_installed(const Evidence& evidence);

/// The installed version of a package, nothing when it is not installed;
/// throws when the query fails. Halyard::Pkgr by default; a seam for tests.
extern std::function<std::optional<std::string>(std::string_view)> package_version;

}  // namespace Halyard::Services::Installed::Site
