#pragma once
// Which distribution and version this machine runs: read from os-release and
// kept in a symbolic link whose target text is the five fields joined by "|"
// ("linux|debian|12|0|0"), so later runs need not parse os-release again.

#include <optional>
#include <string>
#include <string_view>

namespace Halyard::OS {

struct Identity {
  std::string kernel;  ///< "linux"
  std::string distro;  ///< os-release ID ("debian", "almalinux"), or "cloudlinux"
  std::string major;
  std::string minor;
  std::string build;
  /// os-release ID_LIKE (space-separated families, "ubuntu debian"). Not
  /// kept in the cache: empty in an identity read from it (see
  /// os_release_id_like). An identity without a version is never cached.
  std::string like;
  bool operator==(const Identity&) const = default;
  /// Testing and rolling releases (Debian testing or unstable, Arch) name no
  /// version: major, minor and build are then all empty.
  bool has_version() const { return !major.empty(); }
};

/// Settings; tests point them elsewhere.
inline std::string OS_RELEASE_FILE = "/etc/os-release";
/// The identity cache. Its directory and that directory's parent are made
/// with mode 0711 before it is written (by root only).
inline std::string IDENTITY_CACHE_LINK = "/var/halyard/caches/os/identity";
/// While this exists (any type, not followed) the cache is trusted whatever
/// its age, so an administrator can pin the identity.
inline std::string CUSTOM_IDENTITY_LINK = "/var/halyard/caches/os/identity.custom";
/// Present on CloudLinux, whose os-release may still name the distribution it
/// was converted from.
inline std::string CLOUDLINUX_MARKER = "/etc/cloudlinux-release";

/// The word the identity reader must be called with: only the creation of the
/// process's OS instance reads the identity.
inline constexpr std::string_view IDENTITY_READER_GUARD = "instance-creation";

/// Reads the identity (cache first, then os-release; rewrites the cache as
/// root). Throws ProgrammingError unless `guard` is IDENTITY_READER_GUARD.
/// Nothing when os-release names no distribution; an identity without a
/// version when os-release names none it can read (see Identity); throws
/// Generic naming the four values when a major version is known but a minor
/// or build field is malformed.
std::optional<Identity> read_identity(std::string_view guard);

/// os-release's ID_LIKE, read again: for a cached identity whose release
/// the data tables do not know, whose family it names. Empty when unknown.
std::string os_release_id_like();

/// The parts of os-release that make the identity (without the kernel name).
/// Malformed lines are skipped with a warning naming `source` and the line.
struct OsRelease {
  std::string id, version_id, version, id_like;
};
OsRelease parse_os_release(std::string_view text, const std::string& source);
/// Identity fields from the parsed file; nothing without a distribution;
/// without a major version, an identity without a version carrying ID_LIKE;
/// throws when a major is known but a minor or build field stays empty.
std::optional<Identity> identity_from_os_release(const OsRelease& r, bool cloudlinux);

/// The cached identity, when the link exists, is trusted (custom link present,
/// or the link is newer than os-release's modification and change times, in
/// whole seconds, and not dated in the future), and holds five well-formed
/// fields.
std::optional<Identity> read_identity_cache();
/// Replaces the cache link (link to a temporary name, then rename). False on
/// any failure; nothing is left half-written.
bool write_identity_cache(const Identity& id);

}  // namespace Halyard::OS
