#pragma once
// Terminates whatever listens on given TCP ports, so that a service can bind
// them again. Listeners are found through the kernel's socket tables
// (net/tcp and net/tcp6 under PsParser::PROC_PATH) and the descriptor links
// of each process.

#include <sys/types.h>

#include <string>
#include <vector>

namespace Halyard::Kill::AppPort {

/// The killer's own verbosity, which callers pass as `verbose`.
inline bool VERBOSE = false;

/// PIDs of processes holding a listening TCP socket (IPv4 or IPv6) on one of
/// `ports`, except sockets bound to an address in `exclude_ips` (textual IPv4
/// or IPv6; an IPv4 address also covers its IPv4-mapped IPv6 form). Never
/// the caller's lineage. Sorted, each once.
std::vector<pid_t> find_listeners(const std::vector<int>& ports, const std::vector<std::string>& exclude_ips = {});

/// Terminates the processes of find_listeners through safekill_multipid.
/// True when there were listeners and they all ended; false otherwise.
bool kill_apps_on_ports(const std::vector<int>& ports, bool verbose, const std::vector<std::string>& exclude_ips = {},
                        double wait = 0);

}  // namespace Halyard::Kill::AppPort
