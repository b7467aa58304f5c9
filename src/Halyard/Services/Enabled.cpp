#include "Halyard/Services/Enabled.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "Halyard/Config/LoadHyConf.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Term/Warning.hpp"

namespace Halyard::Services::Enabled {
namespace {

struct ConfigRule {
  const char* key;
  const char* meaning;  // "disabled": the key switches the service off; "enabled": on
};

const std::map<std::string, ConfigRule, std::less<>>& config_rules() {
  static const std::map<std::string, ConfigRule, std::less<>> rules{{"mailman", {"skipmailman", "disabled"}}};
  return rules;
}

std::string marker(std::string_view name, const std::string& suffix) {
  return DISABLE_DIR + std::string(name) + suffix;
}

// Services whose markers are an explicit list; bind, dns and pdns share one
// list, and imap's first two are mail's.
std::optional<std::vector<std::string>> exception_list(std::string_view s) {
  auto first = [](std::string_view n) { return marker(n, DISABLE_SUFFIX_FIRST); };
  auto second = [](std::string_view n) { return marker(n, DISABLE_SUFFIX_SECOND); };
  if (s == "bind" || s == "dns" || s == "pdns") return std::vector{first("dns"), second("dns"), first("named")};
  if (s == "ftp") return std::vector{first("ftpd"), second("ftpd")};
  if (s == "httpd") return std::vector{first("httpd"), second("httpd"), first("apache")};
  if (s == "mail") return std::vector{first("mail"), second("mail")};
  if (s == "imap") return std::vector{first("mail"), second("mail"), first("imap")};
  if (s == "pop") return std::vector{first("pop"), second("pop")};
  if (s == "mysql") return std::vector{first("mysql"), second("mysql")};
  if (s == "postgresql") return std::vector{first("postgresql"), second("postgresql")};
  if (s == "rsyslogd") return std::vector{first("rsyslogd"), second("rsyslogd")};
  if (s == "tailwatchd") return std::vector{first("tailwatchd"), second("tailwatchd")};
  return std::nullopt;
}

std::optional<int> config_status(const ConfigRule& rule) {
  const auto& conf = Config::LoadHyConf::loadhyconf_not_copy();
  bool value = Config::LoadHyConf::is_true(conf, rule.key);
  std::string_view meaning = rule.meaning;
  if (meaning == "disabled") return value ? 0 : 1;
  if (meaning == "enabled") return value ? 1 : 0;
  return std::nullopt;
}

}  // namespace

std::string first_default_marker(std::string_view service) { return marker(service, DISABLE_SUFFIX_FIRST); }

bool service_has_files(std::string_view service) {
  if (service.empty()) return false;
  if (config_rules().count(service) && !(service.starts_with("imap") || service.ends_with("pop"))) return false;
  return true;
}

std::optional<std::vector<std::string>> get_files_for_service(std::string_view service) {
  if (service.empty() || !service_has_files(service)) return std::nullopt;
  if (auto list = exception_list(service)) return list;
  return std::vector{marker(service, DISABLE_SUFFIX_FIRST), marker(service, DISABLE_SUFFIX_SECOND)};
}

int is_enabled(std::string_view service_in) {
  if (service_in.empty()) return -1;
  std::string service(service_in);
  if (service == "mysqld") service = "mysql";
  if (service == "postgres") service = "postgresql";
  if (service == "dnsadmin" || service == "hysrvd") return 1;
  if (auto it = config_rules().find(service); it != config_rules().end()) {
    if (auto status = config_status(it->second)) return *status;
  }
  auto files = get_files_for_service(service);
  if (!files) return -1;
  for (const auto& path : *files) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return 0;
    if (errno != ENOENT && errno != ENOTDIR) {
      int err = errno;
      Term::warning("warning: failed to check \"" + path + "\": " + errno_text(err));
    }
  }
  return 1;
}

bool touch_disable_file(std::string_view service) {
  if (service.empty()) return false;
  if (is_enabled(service) == 0) return true;
  if (!service_has_files(service)) return true;
  auto files = get_files_for_service(service);
  if (!files || files->empty()) return false;
  int fd = ::open(files->front().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool remove_disable_files(std::string_view service) {
  if (service.empty()) return false;
  if (!service_has_files(service)) return true;
  auto files = get_files_for_service(service);
  if (!files) return false;
  bool ok = true;
  for (const auto& path : *files) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) != 0) ok = false;
  }
  return ok;
}

}  // namespace Halyard::Services::Enabled
