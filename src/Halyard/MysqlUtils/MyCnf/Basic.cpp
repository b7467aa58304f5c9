/*
 * Decides whether the database client connects to another host. It reads MYCNF_FILE, tracks
 * section headers, and keeps the last `host` value from the [client] section; no host, a local
 * name, a loopback address or a socket path means local.
 */
#include "Halyard/MysqlUtils/MyCnf/Basic.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "Halyard/FileUtils/Read.hpp"

namespace Halyard::MysqlUtils::MyCnf::Basic {
namespace {

std::string trim(std::string s) {
  auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), sp));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), sp).base(), s.end());
  // One pair of matching quotes is also removed, so 'localhost' becomes localhost.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) s = s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

bool is_remote_mysql() {
  auto r = FileUtils::read_regular_file(MYCNF_FILE, 1 << 16);
  // A missing or unreadable file counts as local.
  if (r.status != FileUtils::ReadResult::Ok) return false;
  std::istringstream in(r.content);
  std::string line, section, host;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      // The name lies between '[' and the first ']'; without a ']', it is the rest of the line.
      section = trim(line.substr(1, line.find(']') == std::string::npos ? std::string::npos : line.find(']') - 1));
      continue;
    }
    if (section != "client") continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // A later `host` line replaces an earlier one.
    if (trim(line.substr(0, eq)) == "host") host = trim(line.substr(eq + 1));
  }
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // A value starting with '/' is a socket path, so it is local.
  return !(lower.empty() || lower == "localhost" || lower == "localhost.localdomain" || lower == "127.0.0.1" ||
           lower == "::1" || lower.front() == '/');
}

}  // namespace Halyard::MysqlUtils::MyCnf::Basic
