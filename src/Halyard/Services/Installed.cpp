#include "Halyard/Services/Installed.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <map>

#include "Halyard/Binaries.hpp"
#include "Halyard/Chkservd/Config.hpp"
#include "Halyard/Config/Httpd/BW4.hpp"
#include "Halyard/DbUtils.hpp"
#include "Halyard/Debug.hpp"
#include "Halyard/FindBin.hpp"
#include "Halyard/OS.hpp"
#include "Halyard/PHPFPM/Controller.hpp"
#include "Halyard/Server/Type.hpp"
#include "Halyard/Term/Visible.hpp"
#include "Halyard/Validate/Service.hpp"

namespace Halyard::Services::Installed {
namespace {

constexpr std::array<std::string_view, 10> ALWAYS_INSTALLED = {
    "halyard_php_fpm", "hygreylistd", "hyhulkd",    "dnsadmin", "ipaliases",
    "named",           "queueprocd",  "tailwatchd", "hysrvd",   "lmtp"};

bool is_executable_file(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool program_is_executable(std::string_view program) {
  return is_executable_file(binary_path ? binary_path(program) : Binaries::path(program));
}

bool in_search_list(std::string_view program) {
  return FindBin::findbin(program, PROGRAM_SEARCH_DIRS).has_value();
}

bool not_dnsonly() { return !Server::Type::is_dnsonly(); }

const std::map<std::string, std::function<bool()>, std::less<>>& rules() {
  static const std::map<std::string, std::function<bool()>, std::less<>> r{
      {"clamd", [] { return program_is_executable("clamd"); }},
      {"hydavd", not_dnsonly},
      {"exim", [] { return program_is_executable("exim"); }},
      {"exim_altport", [] { return program_is_executable("exim"); }},
      {"ftpd", [] { return not_dnsonly() && (in_search_list("pure-ftpd") || in_search_list("proftpd")); }},
      {"httpd", [] { return Config::Httpd::BW4::is_bw4(); }},
      {"imap", not_dnsonly},
      {"pop", not_dnsonly},
      {"mailman", not_dnsonly},
      {"mysql", [] { return DbUtils::find_mysqld().has_value(); }},
      {"postgresql", [] { return DbUtils::find_postmaster().has_value(); }},
      {"halyardlogd", [] { return true; }},
      {"rsyslogd", [] { return in_search_list("rsyslogd"); }},
      {"spamd", [] { return program_is_executable("spamd"); }},
      {"sshd",
       [] {
         auto p = FindBin::findbin("sshd");
         return p && is_executable_file(*p);
       }},
      {"crond", [] { return is_executable_file(cron_bin_path ? cron_bin_path() : OS::cron_bin_path()); }},
      {"nscd", [] { return in_search_list("nscd"); }},
      {"syslogd", [] { return in_search_list("syslogd"); }},
      {"p0f",
       [] {
         struct stat st {};
         return ::stat(P0F_PATH.c_str(), &st) == 0;
       }},
      {"apache_php_fpm", [] { return !PHPFPM::Controller::get_phpfpm_versions().empty(); }},
      {"pdns", [] { return program_is_executable("pdns_server"); }},
  };
  return r;
}

}  // namespace

std::string code_name(std::string_view service) {
  std::string out(service);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '-' || c == '.' || c == '@'; }, '_');
  return out;
}

std::optional<std::function<bool()>> rule_for(std::string_view code) {
  if (auto it = rules().find(code); it != rules().end()) return it->second;
  return std::nullopt;
}

bool service_is_installed(std::string_view service) {
  if (!Validate::Service::is_valid(service)) {
    Debug::log_warn("The service name \"" + Term::visible(service) + "\" is not valid.");
    return false;
  }
  const std::string code = code_name(service);
  if (std::find(ALWAYS_INSTALLED.begin(), ALWAYS_INSTALLED.end(), code) != ALWAYS_INSTALLED.end()) return true;
  if (auto rule = rule_for(code)) return (*rule)();
  return _service_has_chkservd_file(service);
}

bool _service_has_chkservd_file(std::string_view service) {
  if (!Validate::Service::is_valid(service)) return false;
  const std::string path = Chkservd::Config::chkservd_dir + "/" + std::string(service);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  // Not knowing must not make a running service "not installed", which
  // would stop it.
  Debug::log_warn("The monitor check \"" + Term::visible(path) + "\" cannot be tested: " + std::strerror(errno) +
                  "; the service counts as installed.");
  return true;
}

}  // namespace Halyard::Services::Installed
