/*
 * Resolves a program name to a full path by asking, in order, the product table, the runtime's
 * program list, the fixed system table and last the distribution's table from OS. The first hit
 * wins, so a name listed twice takes the earlier directory: perl is both a runtime program and in
 * the system table, so /usr/bin/perl is used only when no runtime build with a bin directory
 * exists.
 */
#include "Halyard/Binaries.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "Halyard/Exception.hpp"
#include "Halyard/OS.hpp"

namespace Halyard::Binaries {
namespace {

// Programs the product ships, by directory under PRODUCT_DIR.
const std::map<std::string, std::string, std::less<>>& product_table() {
  static const std::map<std::string, std::string, std::less<>> t{
      {"p0f", "/3rdparty/bin"},
      {"restartsrv_base", "/3rdparty/restartsrv/bin"},
  };
  return t;
}

// Programs resolved to the current build of the product's scripting runtime.
constexpr std::array<std::string_view, 3> RUNTIME_PROGRAMS = {"perl", "perldoc", "cpan"};

// Operating-system programs found in the same directory on every supported
// distribution.
const std::map<std::string, std::string, std::less<>>& system_table() {
  static const std::map<std::string, std::string, std::less<>> t{
      {"ionice", "/usr/bin"},       {"infocmp", "/usr/bin"},     {"dpkg-query", "/usr/bin"},
      {"perl", "/usr/bin"},         {"memcached", "/usr/bin"},   {"redis-server", "/usr/bin"},
      {"exim", "/usr/sbin"},        {"named", "/usr/sbin"},      {"sshd", "/usr/sbin"},
      {"httpd", "/usr/sbin"},       {"nginx", "/usr/sbin"},      {"mysqld", "/usr/sbin"},
      {"rsyslogd", "/usr/sbin"},    {"dovecot", "/usr/sbin"},    {"pure-ftpd", "/usr/sbin"},
      {"proftpd", "/usr/sbin"},     {"clamd", "/usr/sbin"},      {"pdns_server", "/usr/sbin"},
  };
  return t;
}

// The empty string is rejected as well, and "." and ".." fail the digit test, so only numbered
// entries are taken for builds.
bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

std::optional<std::string> runtime_bin_dir() {
  DIR* dir = ::opendir(RUNTIME_BUILDS_DIR.c_str());
  if (!dir) return std::nullopt;
  std::optional<std::string> best;
  unsigned long long best_number = 0;
  while (dirent* e = ::readdir(dir)) {
    // At most nine digits, so the number always fits and stoull cannot fail; "536" and "5380" both
    // pass, and 5380 wins if its bin directory exists.
    if (!all_digits(e->d_name) || std::char_traits<char>::length(e->d_name) > 9) continue;
    const unsigned long long number = std::stoull(e->d_name);
    const std::string bin = RUNTIME_BUILDS_DIR + "/" + e->d_name + "/bin";
    struct stat st {};
    // stat runs only for a candidate that would beat the current best, so a higher-numbered build
    // without a bin directory is passed over.
    if ((!best || number > best_number) && ::stat(bin.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      best = bin;
      best_number = number;
    }
  }
  ::closedir(dir);
  return best;
}

std::string path(std::string_view program) {
  if (program.empty()) return "";
  const std::string name(program);
  if (auto it = product_table().find(program); it != product_table().end())
    return PRODUCT_DIR + it->second + "/" + name;
  if (std::find(RUNTIME_PROGRAMS.begin(), RUNTIME_PROGRAMS.end(), program) != RUNTIME_PROGRAMS.end())
    if (auto dir = runtime_bin_dir()) return *dir + "/" + name;
  if (auto it = system_table().find(program); it != system_table().end()) return it->second + "/" + name;
  const auto distro = OS::binary_locations();
  if (auto it = distro.find(name); it != distro.end()) return it->second + "/" + name;
  throw Exception::create("ProgrammingError", {{"message", "no known location for the program \"" + name + "\""}});
}

}  // namespace Halyard::Binaries
