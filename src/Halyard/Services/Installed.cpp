/*
 * Decides whether the software behind a service is present. service_is_installed checks that the
 * name is valid and turns it into a code name. A code in the fixed always-installed set counts as
 * installed at once; a code with an entry in the rules() table is decided by that rule alone; any
 * other service is decided by whether the monitor's check directory holds an entry for its
 * original name. When a rule's test fails for any reason other than absence, it prints a warning
 * and counts the service as installed. why_not_installed mirrors the table as message clauses, so
 * a rule that is added or changed needs a matching branch there.
 */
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
#include "Halyard/Exception.hpp"
#include "Halyard/Debug.hpp"
#include "Halyard/FindBin.hpp"
#include "Halyard/OS.hpp"
#include "Halyard/PHPFPM/Controller.hpp"
#include "Halyard/Server/Type.hpp"
#include "Halyard/Term/Visible.hpp"
#include "Halyard/Term/Warning.hpp"
#include "Halyard/Validate/Service.hpp"

namespace Halyard::Services::Installed {
namespace {

// Code names (after code_name) that count as installed without any test; has_product_rule and
// service_is_installed both check this set before the rule table.
constexpr std::array<std::string_view, 10> ALWAYS_INSTALLED = {
    "halyard_php_fpm", "hygreylistd", "hyhulkd",    "dnsadmin", "ipaliases",
    "named",           "queueprocd",  "tailwatchd", "hysrvd",   "lmtp"};

// A rule's file that cannot be tested for a reason other than its absence
// is no proof that the software is missing: "not installed" would count the
// service as disabled, and a restart would stop it. It counts as present.
bool untold(const std::string& what, const std::string& why) {
  Term::warning("warning: \"" + what + "\" cannot be tested: " + why + "; the software counts as installed.");
  // Always true, so that callers can return its result directly as their verdict.
  return true;
}

bool exists_or_untold(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT and ENOTDIR mean absence; any other failure, for example EACCES on a parent
  // directory, warns and counts as present.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return untold(path, errno_text(errno));
}

bool is_executable_file(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return untold(path, errno_text(errno));
  }
  // A directory or device at the path cannot be the program, so the answer is a plain false with
  // no warning.
  if (!S_ISREG(st.st_mode)) return false;
  if (::access(path.c_str(), X_OK) == 0) return true;
  // EACCES from the X_OK test means the file is there but not executable; any other error from
  // access() warns and counts as installed.
  if (errno == EACCES) return false;
  return untold(path, errno_text(errno));
}

bool program_is_executable(std::string_view program) {
  // Uses the test seam when one is set, otherwise the product's own path for the program.
  return is_executable_file(binary_path ? binary_path(program) : Binaries::path(program));
}

// Found, or not found while a candidate could not be tested.
bool found_or_untold(std::optional<std::string> found, bool untestable, std::string_view program) {
  if (found) return true;
  // A search that missed with every candidate tested is a true absence, so it returns false
  // without a warning.
  if (!untestable) return false;
  Term::warning("warning: a place where \"" + std::string(program) +
                "\" may be cannot be tested (see the error log); the software counts as installed.");
  return true;
}

bool in_search_list(std::string_view program) {
  bool untestable = false;
  // Searches PROGRAM_SEARCH_DIRS in order; findbin sets untestable when some candidate could not
  // be checked.
  auto found = FindBin::findbin(program, PROGRAM_SEARCH_DIRS, &untestable);
  return found_or_untold(found, untestable, program);
}

bool not_dnsonly() { return !Server::Type::is_dnsonly(); }

const std::map<std::string, std::function<bool()>, std::less<>>& rules() {
  // Built once, on the first call. The keys are code names, so "exim-altport" finds
  // "exim_altport". std::less<> lets find() take a string_view without building a std::string.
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
      {"mysql",
       [] {
         bool untestable = false;
         auto found = DbUtils::find_mysqld(&untestable);
         return found_or_untold(found, untestable, "mysqld");
       }},
      {"postgresql",
       [] {
         bool untestable = false;
         auto found = DbUtils::find_postmaster(&untestable);
         return found_or_untold(found, untestable, "postgres");
       }},
      {"halyardlogd", [] { return true; }},
      {"rsyslogd", [] { return in_search_list("rsyslogd"); }},
      {"spamd", [] { return program_is_executable("spamd"); }},
      {"sshd",
       [] {
         bool untestable = false;
         auto p = FindBin::findbin("sshd", std::nullopt, &untestable);
         // A path that was found must still be an executable regular file; only a miss goes
         // through found_or_untold.
         return p ? is_executable_file(*p) : found_or_untold(p, untestable, "sshd");
       }},
      {"crond", [] { return is_executable_file(cron_bin_path ? cron_bin_path() : OS::cron_bin_path()); }},
      {"nscd", [] { return in_search_list("nscd"); }},
      {"syslogd", [] { return in_search_list("syslogd"); }},
      {"p0f", [] { return exists_or_untold(P0F_PATH); }},
      {"apache_php_fpm",
       [] {
         bool untestable = false;
         if (!PHPFPM::Controller::get_phpfpm_versions(&untestable).empty()) return true;
         // Any version with PHP-FPM means installed. Finding none means not installed, unless a
         // read failed, in which case it warns and counts as installed.
         return untestable && untold(PHPFPM::Controller::VERSIONS_DIR, "it, or a PHP-FPM program below it, could not be read");
       }},
      {"pdns", [] { return program_is_executable("pdns_server"); }},
  };
  return r;
}

}  // namespace

std::string code_name(std::string_view service) {
  std::string out(service);
  // For example, "exim-altport" becomes "exim_altport". Distinct names can collide: "a-b" and
  // "a.b" both become "a_b".
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '-' || c == '.' || c == '@'; }, '_');
  return out;
}

std::optional<std::function<bool()>> rule_for(std::string_view code) {
  // Returns a copy of the stored std::function, or nothing when the code has no entry.
  if (auto it = rules().find(code); it != rules().end()) return it->second;
  return std::nullopt;
}

bool has_product_rule(std::string_view service) {
  const std::string code = code_name(service);
  // Does not validate the name, unlike service_is_installed.
  return std::find(ALWAYS_INSTALLED.begin(), ALWAYS_INSTALLED.end(), code) != ALWAYS_INSTALLED.end() ||
         rule_for(code).has_value();
}

bool service_is_installed(std::string_view service) {
  // Invalid names are rejected before any lookup, so no check-file path is ever built from them.
  if (!Validate::Service::is_valid(service)) {
    Debug::log_warn("The service name \"" + Term::visible(service) + "\" is not valid.");
    return false;
  }
  const std::string code = code_name(service);
  if (std::find(ALWAYS_INSTALLED.begin(), ALWAYS_INSTALLED.end(), code) != ALWAYS_INSTALLED.end()) return true;
  if (auto rule = rule_for(code)) return (*rule)();
  // The fallback uses the original name, not the code name: "foo.bar" is looked for as "foo.bar".
  return _service_has_chkservd_file(service);
}

std::string why_not_installed(std::string_view service) {
  if (!Validate::Service::is_valid(service)) return "its name is not a valid service name";
  const std::string code = code_name(service);
  auto program = [](std::string_view p) {
    // Uses the same seam as program_is_executable, so the message names the very path that was
    // tested.
    return "the program " + (binary_path ? binary_path(p) : Binaries::path(p)) + " is not executable";
  };
  auto searched = [](std::string_view p) {
    std::string dirs;
    // Joins the directories with ", ", for example "in /usr/local/sbin, /usr/bin".
    for (const auto& d : PROGRAM_SEARCH_DIRS) dirs += (dirs.empty() ? "" : ", ") + d;
    return "there is no program " + std::string(p) + " in " + dirs;
  };
  static const std::string dnsonly = "this is a DNS-only server";
  // Each branch mirrors the rule with the same key; a code that has no branch falls through to the
  // check-definition clause at the end.
  if (code == "clamd" || code == "spamd") return program(code);
  if (code == "exim" || code == "exim_altport") return program("exim");
  if (code == "pdns") return program("pdns_server");
  if (code == "hydavd" || code == "imap" || code == "pop" || code == "mailman") return dnsonly;
  if (code == "ftpd")
    return Server::Type::is_dnsonly() ? dnsonly : searched("pure-ftpd") + ", nor proftpd";
  if (code == "httpd") return "the web-server stack's flag file " + Config::Httpd::BW4::FLAG_FILE + " does not exist";
  if (code == "mysql") return "no MySQL or MariaDB server program (mysqld, mariadbd) was found";
  if (code == "postgresql") return "no PostgreSQL server program (postmaster, postgres) was found";
  if (code == "rsyslogd" || code == "nscd" || code == "syslogd") return searched(code);
  if (code == "sshd") return "there is no executable program sshd in the program directories";
  if (code == "crond")
    return "the cron daemon " + (cron_bin_path ? cron_bin_path() : OS::cron_bin_path()) + " is not executable";
  if (code == "p0f") return P0F_PATH + " does not exist";
  if (code == "apache_php_fpm") return "no PHP version below " + PHPFPM::Controller::VERSIONS_DIR + " has PHP-FPM";
  // Builds the path from the original name, as _service_has_chkservd_file does.
  return "the service monitor has no check definition " + Chkservd::Config::chkservd_dir + "/" + std::string(service);
}

bool _service_has_chkservd_file(std::string_view service) {
  // Checks validity again because this function is public and can be called directly.
  if (!Validate::Service::is_valid(service)) return false;
  const std::string path = Chkservd::Config::chkservd_dir + "/" + std::string(service);
  struct stat st {};
  // Any kind of entry counts, including a directory.
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  // Not knowing must not make a running service "not installed", which
  // would stop it.
  Debug::log_warn("The monitor check \"" + Term::visible(path) + "\" cannot be tested: " + std::strerror(errno) +
                  "; the service counts as installed.");
  return true;
}

}  // namespace Halyard::Services::Installed
