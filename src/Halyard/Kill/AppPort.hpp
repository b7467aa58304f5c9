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

/// One process holding a listening socket on one of the ports.
struct Listener {
  pid_t pid = 0;
  std::string address;  ///< the bound address: "127.0.0.1", "[::]"
  int port = 0;
};

/// Every process holding a listening TCP socket on one of `ports` (with the
/// same exclusions as find_listeners), one entry per process and socket,
/// sorted by PID, port and address. Never the caller's lineage.
std::vector<Listener> listeners(const std::vector<int>& ports, const std::vector<std::string>& exclude_ips = {});

/// True when anything listens on one of `ports` (TCP, IPv4 or IPv6, any
/// address), whoever holds the socket.
bool listening(const std::vector<int>& ports);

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
