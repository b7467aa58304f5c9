/*
 * Finds and ends the processes that listen on given TCP ports. collect_inodes reads net/tcp and
 * net/tcp6 and keeps the listening rows on the wanted ports whose local address is not excluded,
 * keyed by socket inode. listeners then scans each process's descriptor links for "socket:[inode]"
 * and matches them against that map, skipping the caller's lineage. find_listeners reduces the
 * result to unique PIDs, which kill_apps_on_ports hands to safekill_multipid. listening reads only
 * the tables, so it counts sockets held by anyone.
 */
#include "Halyard/Kill/AppPort.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "Halyard/Kill.hpp"
#include "Halyard/PsParser.hpp"
#include "Halyard/PsParser/ProcFiles.hpp"

namespace Halyard::Kill::AppPort {
namespace {

using Address = std::array<unsigned char, 16>;  // IPv4 in the first 4 bytes
struct Excluded {
  std::set<Address> v4, v6;
};

struct Socket {
  std::string address;
  int port = 0;
};

constexpr const char* kListen = "0A";  // TCP_LISTEN in the kernel's tables

// Text that parses as neither IPv4 nor IPv6 is ignored.
Excluded parse_excluded(const std::vector<std::string>& ips) {
  Excluded ex;
  for (const auto& ip : ips) {
    Address a{};
    if (::inet_pton(AF_INET, ip.c_str(), a.data()) == 1) {
      ex.v4.insert(a);
      // An IPv4 address is also entered as ::ffff:a.b.c.d (bytes 10 and 11 set to 0xff, last four
      // the address), so a dual-stack socket on the mapped form is excluded too.
      Address mapped{};
      mapped[10] = mapped[11] = 0xff;
      std::memcpy(mapped.data() + 12, a.data(), 4);
      ex.v6.insert(mapped);
    } else if (::inet_pton(AF_INET6, ip.c_str(), a.data()) == 1) {
      ex.v6.insert(a);
    }
  }
  return ex;
}

// The tables print each 32-bit word of the address as the hex of its value in
// host byte order: copying the value back gives the address bytes.
bool decode_address(std::string_view hex, Address& out) {
  // Only 8 digits (IPv4) or 32 (IPv6) are valid. On a little-endian host "0100007F" parses to
  // 0x0100007F, stored as bytes 7F 00 00 01, which is 127.0.0.1.
  if (hex.size() != 8 && hex.size() != 32) return false;
  out = {};
  for (size_t w = 0; w * 8 < hex.size(); ++w) {
    char word[9] = {};
    std::memcpy(word, hex.data() + w * 8, 8);
    char* end = nullptr;
    uint32_t v = static_cast<uint32_t>(std::strtoul(word, &end, 16));
    // A word with any non-hex digit fails the whole address.
    if (end != word + 8) return false;
    std::memcpy(out.data() + w * 4, &v, 4);
  }
  return true;
}

std::string address_text(const Address& a, bool v6) {
  char buf[INET6_ADDRSTRLEN] = {};
  // IPv6 is bracketed, matching Listener's "[::]" form.
  if (!::inet_ntop(v6 ? AF_INET6 : AF_INET, a.data(), buf, sizeof buf)) return "?";
  return v6 ? "[" + std::string(buf) + "]" : std::string(buf);
}

// Listening sockets on the ports, from one table, by inode.
void collect_inodes(const std::string& table, bool v6, const std::set<int>& ports, const Excluded& ex,
                    std::map<std::string, Socket>& inodes) {
  std::string text;
  if (!PsParser::ProcFiles::read_path(table, text)) return;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    // Rows with fewer than ten fields are skipped.
    if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (state != kListen) continue;
    size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    // The port is hex too: "0050" gives 80.
    int port = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
    if (!ports.count(port)) continue;
    Address addr;
    if (!decode_address(std::string_view(local).substr(0, colon), addr)) continue;
    if ((v6 ? ex.v6 : ex.v4).count(addr)) continue;
    // Inode "0" cannot match any descriptor link. For a repeated inode, emplace keeps the first
    // entry.
    if (inode != "0") inodes.emplace(inode, Socket{address_text(addr, v6), port});
  }
}

}  // namespace

std::vector<Listener> listeners(const std::vector<int>& ports, const std::vector<std::string>& exclude_ips) {
  const std::set<int> port_set(ports.begin(), ports.end());
  const Excluded ex = parse_excluded(exclude_ips);
  std::map<std::string, Socket> inodes;
  collect_inodes(PsParser::PROC_PATH + "/net/tcp", false, port_set, ex, inodes);
  collect_inodes(PsParser::PROC_PATH + "/net/tcp6", true, port_set, ex, inodes);
  // With no matching socket, the /proc scan is skipped.
  if (inodes.empty()) return {};

  std::vector<Listener> found;
  const std::set<pid_t> lineage = own_lineage();
  DIR* proc = ::opendir(PsParser::PROC_PATH.c_str());
  if (!proc) return {};
  char target[256];
  while (dirent* e = ::readdir(proc)) {
    auto pid = PsParser::ProcFiles::pid_of_entry(e->d_name);
    if (!pid || lineage.count(*pid)) continue;
    std::string fd_dir = PsParser::PROC_PATH + "/" + e->d_name + "/fd";
    // A descriptor directory that cannot be opened (another user's process, or one that has ended)
    // is skipped.
    int dfd = ::open(fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) continue;
    DIR* fds = ::fdopendir(dfd);
    if (!fds) {
      ::close(dfd);
      continue;
    }
    std::set<std::string> seen;  // a socket held through several descriptors counts once
    while (dirent* fe = ::readdir(fds)) {
      // n <= 9 drops failed reads (-1) and links too short to be "socket:[N]", which needs at
      // least 10 bytes.
      ssize_t n = ::readlinkat(dfd, fe->d_name, target, sizeof target - 1);
      if (n <= 9) continue;
      std::string_view link(target, static_cast<size_t>(n));
      // "socket:[12345]"
      if (link.substr(0, 8) != "socket:[" || link.back() != ']') continue;
      // "socket:[12345]" has size 14, so substr(8, 5) gives "12345".
      const std::string inode(link.substr(8, link.size() - 9));
      auto it = inodes.find(inode);
      // seen is per process, so two processes sharing one socket both appear.
      if (it == inodes.end() || !seen.insert(inode).second) continue;
      found.push_back(Listener{*pid, it->second.address, it->second.port});
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  std::sort(found.begin(), found.end(), [](const Listener& a, const Listener& b) {
    return std::tie(a.pid, a.port, a.address) < std::tie(b.pid, b.port, b.address);
  });
  return found;
}

std::vector<pid_t> find_listeners(const std::vector<int>& ports, const std::vector<std::string>& exclude_ips) {
  std::set<pid_t> pids;
  // The set removes duplicate PIDs and sorts them.
  for (const auto& l : listeners(ports, exclude_ips)) pids.insert(l.pid);
  return {pids.begin(), pids.end()};
}

bool listening(const std::vector<int>& ports) {
  const std::set<int> port_set(ports.begin(), ports.end());
  std::map<std::string, Socket> inodes;
  // With no exclusions and no descriptor scan, any address and any owner count.
  collect_inodes(PsParser::PROC_PATH + "/net/tcp", false, port_set, {}, inodes);
  collect_inodes(PsParser::PROC_PATH + "/net/tcp6", true, port_set, {}, inodes);
  return !inodes.empty();
}

bool kill_apps_on_ports(const std::vector<int>& ports, bool verbose, const std::vector<std::string>& exclude_ips,
                        double wait) {
  std::vector<pid_t> pids = find_listeners(ports, exclude_ips);
  if (pids.empty()) return false;
  return safekill_multipid(pids, verbose, wait);
}

}  // namespace Halyard::Kill::AppPort
