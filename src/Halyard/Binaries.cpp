#include "Halyard/Binaries.hpp"

#include <map>

#include "Halyard/Exception.hpp"

namespace Halyard::Binaries {
namespace {

// Debian's locations of the programs the tool runs or whose daemons it manages.
const std::map<std::string, std::string, std::less<>>& table() {
  static const std::map<std::string, std::string, std::less<>> t{
      {"systemctl", "/usr/bin"},  {"ionice", "/usr/bin"},   {"infocmp", "/usr/bin"}, {"ps", "/usr/bin"},
      {"mount", "/usr/bin"},      {"dpkg-query", "/usr/bin"}, {"exim", "/usr/sbin"},  {"named", "/usr/sbin"},
      {"sshd", "/usr/sbin"},      {"crond", "/usr/sbin"},   {"cron", "/usr/sbin"},   {"httpd", "/usr/sbin"},
      {"nginx", "/usr/sbin"},     {"mysqld", "/usr/sbin"},  {"rsyslogd", "/usr/sbin"}, {"dovecot", "/usr/sbin"},
      {"pure-ftpd", "/usr/sbin"}, {"proftpd", "/usr/sbin"}, {"memcached", "/usr/bin"}, {"redis-server", "/usr/bin"},
      {"clamd", "/usr/sbin"},     {"spamd", "/usr/sbin"},   {"pdns_server", "/usr/sbin"},
  };
  return t;
}

}  // namespace

std::string path(std::string_view program) {
  if (program.empty()) return "";
  auto it = table().find(program);
  if (it == table().end())
    throw Exception::create("ProgrammingError", {{"message", "no known location for the program \"" +
                                                                 std::string(program) + "\""}});
  return it->second + "/" + std::string(program);
}

}  // namespace Halyard::Binaries
