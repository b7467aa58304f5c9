#pragma once
// Small facts about the process's place on the server.

#include <string>
#include <string_view>
#include <sys/types.h>

namespace Halyard::Server::Utils {

/// Root of the process file system; tests point it at a fake tree.
inline std::string PROC_ROOT = "/proc";
/// Process name of the product's web service daemon.
inline constexpr std::string_view WEB_DAEMON_NAME = "hysrvd";

/// True when some ancestor of this process (parent, grandparent, ... up to
/// process 1) is named WEB_DAEMON_NAME. An unreadable link in the chain ends
/// the walk with false.
bool is_subprocess_of_hysrvd();

/// Same walk starting at the parent of `pid`.
bool has_ancestor_named(pid_t pid, std::string_view name);

}  // namespace Halyard::Server::Utils
