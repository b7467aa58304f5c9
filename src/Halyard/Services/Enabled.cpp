#include "Halyard/Services/Enabled.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "Halyard/Config/Hulk.hpp"
#include "Halyard/Dovecot/Constants.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/FileUtils/Read.hpp"
#include "Halyard/FileUtils/TouchFile.hpp"
#include "Halyard/GlobalCache.hpp"
#include "Halyard/GreyList/Config.hpp"
#include "Halyard/MysqlUtils/MyCnf/Basic.hpp"
#include "Halyard/SafeDir/MK.hpp"
#include "Halyard/Server/Type.hpp"
#include "Halyard/ServiceConfig/hydavd.hpp"
#include "Halyard/Services/Alias.hpp"
#include "Halyard/Services/Enabled/Spamd.hpp"
#include "Halyard/Services/Env.hpp"
#include "Halyard/Services/Installed.hpp"
#include "Halyard/Services/List.hpp"
#include "Halyard/Term/Warning.hpp"
#include "Halyard/Validate/AnyAllMatcher.hpp"
#include "Halyard/Validate/Service.hpp"

namespace Halyard::Services::Enabled {

std::function<bool(std::string_view)> installed_check = &Installed::service_is_installed;
std::function<std::string(std::string_view)> not_installed_reason = &Installed::why_not_installed;
std::function<bool()> dnsonly_check = &Server::Type::is_dnsonly;
std::function<std::shared_ptr<const Config::LoadHyConf::ConfigMap>()> load_config =
    &Config::LoadHyConf::loadhyconf_not_copy;

namespace {

constexpr std::string_view MEANING_DISABLED = "disabled";  // the key switches the service off
constexpr std::string_view MEANING_ENABLED = "enabled";    // the key switches the service on

struct ConfigRule {
  const char* key;
  std::string_view meaning;
};

const std::map<std::string, ConfigRule, std::less<>>& config_rules() {
  static const std::map<std::string, ConfigRule, std::less<>> rules{{"mailman", {"skipmailman", MEANING_DISABLED}}};
  return rules;
}

// Services whose own rules or product daemons decide; the installed check
// does not apply to them.
bool exempt_from_installed_check(std::string_view s) {
  static const std::set<std::string, std::less<>> exempt{
      "halyard_php_fpm", "hygreylistd", "hyhulkd", "hyipv6", "hysrvd",     "dns",       "dnsadmin", "ftp",
      "ftpd",            "ipaliases",   "lmtp",    "mail",   "named",      "queueprocd", "tailwatchd"};
  return exempt.count(s) != 0;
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
  const auto loaded = load_config();
  const auto& conf = *loaded;
  bool value = Config::LoadHyConf::is_true(conf, rule.key);
  if (rule.meaning == MEANING_DISABLED) return value ? 0 : 1;
  if (rule.meaning == MEANING_ENABLED) return value ? 1 : 0;
  auto it = conf.find(rule.key);
  if (it != conf.end() && !it->second.empty() && it->second == MEANING_DISABLED) return 0;
  return std::nullopt;
}

bool installing() {
  return Env::inherited_base_install().has_value();
}

struct ProtocolText {
  std::string text;
  std::string source;  // the file it came from, or "" for the built-in default
};

// The protocol text of the mail server, or "" when none is configured or
// the files cannot be read.
ProtocolText protocol_text() {
  auto list = FileUtils::read_regular_file(Dovecot::Constants::PROTOCOLS_FILE, 1 << 16);
  if (list.status == FileUtils::ReadResult::Ok) return {list.content, Dovecot::Constants::PROTOCOLS_FILE};
  if (list.status == FileUtils::ReadResult::Failed) {
    if (!installing())
      Term::warning("warning: cannot read \"" + Dovecot::Constants::PROTOCOLS_FILE + "\": " + errno_text(list.err));
    return {};
  }
  auto conf = FileUtils::read_regular_file(Dovecot::Constants::DOVECOT_CONF_FILE, 4 << 20);
  if (conf.status == FileUtils::ReadResult::Failed && !installing())
    Term::warning("warning: cannot read \"" + Dovecot::Constants::DOVECOT_CONF_FILE + "\": " + errno_text(conf.err));
  if (conf.status != FileUtils::ReadResult::Ok) return {};
  // The rest of the first line that begins with "protocols:".
  std::istringstream in(conf.content);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("protocols:")) continue;
    size_t start = line.find_first_not_of(" \t", 10);
    return {start == std::string::npos ? "" : line.substr(start), Dovecot::Constants::DOVECOT_CONF_FILE};
  }
  return {};
}

std::set<std::string> split_words(std::string text) {
  // Any run of white space or commas separates names: a list ending in a
  // line break, written with tabs or CRLF, or as "imap, pop3" must not hide
  // a protocol.
  for (auto& c : text)
    if (c == ',') c = ' ';
  std::set<std::string> out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out.insert(word);
  return out;
}

// The word whose rules `service` answers to: the word an alias stands for,
// or the new name of a renamed word.
std::string rules_word(std::string_view service) {
  std::string word(Alias::stands_for(service));
  if (word == "mysqld") word = "mysql";
  if (word == "postgres") word = "postgresql";
  return word;
}

// The first marker of the service that exists, or nothing; `has_markers`
// false when the service is not switched through markers at all.
std::optional<std::string> existing_marker(std::string_view service, bool& has_markers) {
  auto files = get_files_for_service(service);
  has_markers = files.has_value();
  if (!files) return std::nullopt;
  for (const auto& path : *files) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return path;
    if (errno != ENOENT && errno != ENOTDIR) {
      int err = errno;
      Term::warning("warning: failed to check \"" + path + "\": " + errno_text(err));
    }
  }
  return std::nullopt;
}

Verdict on() { return {1, false, ""}; }
Verdict off(std::string reason) { return {0, false, std::move(reason)}; }
Verdict of(int state, std::string reason) { return state == 0 ? off(std::move(reason)) : Verdict{state, false, ""}; }

// Whether the mail server's protocol list names `protocol`.
Verdict protocol_verdict(const std::string& protocol) {
  auto found = protocol_text();
  auto words = split_words(found.text);
  if (words.empty()) {
    words = split_words(DEFAULT_PROTOCOLS);
    found.source.clear();
  }
  if (words.count(protocol)) return on();
  return off("the mail server's protocol list (" +
             (found.source.empty() ? "the default, \"" + DEFAULT_PROTOCOLS + "\"" : found.source) +
             ") does not name " + protocol);
}

nlohmann::json services_as_items(const nlohmann::json& selection) {
  if (!selection.is_object()) return selection;
  nlohmann::json copy = selection;
  if (auto it = copy.find("services"); it != copy.end()) {
    copy["items"] = std::move(*it);
    copy.erase("services");
  }
  return copy;
}

}  // namespace

std::string first_default_marker(std::string_view service) { return marker(service, DISABLE_SUFFIX_FIRST); }

std::set<std::string> get_dovecot_enabled_protocols() {
  auto words = split_words(protocol_text().text);
  return words.empty() ? split_words(DEFAULT_PROTOCOLS) : words;
}

bool service_has_files(std::string_view service) {
  if (service.empty()) return false;
  if (config_rules().count(service) && !(service.starts_with("imap") || service.ends_with("pop"))) return false;
  return true;
}

std::optional<std::vector<std::string>> get_files_for_service(std::string_view service) {
  if (service.empty()) return std::nullopt;
  // The markers that switch the word a rename or an alias answers to; the
  // marker functions and the rules must agree on them, or touching a marker
  // would leave the service on and removing them would leave it off.
  const std::string word = rules_word(service);
  if (!service_has_files(word)) return std::nullopt;
  auto files = exception_list(word).value_or(
      std::vector{marker(word, DISABLE_SUFFIX_FIRST), marker(word, DISABLE_SUFFIX_SECOND)});
  // An alias is a name of the daemon as well: the administrator who marks
  // "exim4" off means exim4. Its word's markers come first, so that
  // touch_disable_file switches the daemon off under every name.
  if (Alias::stands_for(service) != service) {
    files.push_back(marker(service, DISABLE_SUFFIX_FIRST));
    files.push_back(marker(service, DISABLE_SUFFIX_SECOND));
  }
  return files;
}

int is_enabled(std::string_view service) { return decide(service).state; }

int is_enabled(std::string_view service, const std::function<bool(std::string_view)>& installed) {
  return decide(service, installed).state;
}

Verdict decide(std::string_view service) { return decide(service, installed_check); }

Verdict decide(std::string_view service_in, const std::function<bool(std::string_view)>& installed) {
  if (service_in.empty()) return {};
  // A word that stands for another (an older name, the unit's or program's
  // name of the same daemon) answers for that word: its markers, its
  // installed rule and its switches; an alias to its own markers as well.
  const std::string service = rules_word(service_in);

  // Services with rules of their own; the first that matches applies.
  if (service == "hygreylistd")
    return of(GreyList::Config::is_enabled(), "greylisting is switched off (" + GreyList::Config::ENABLED_FILE +
                                                  " does not exist)");
  if (service == "hyhulkd")
    return of(Config::Hulk::is_enabled(),
              "brute-force protection is switched off (" + Config::Hulk::ENABLED_FILE + " does not exist)");
  // On Debian and the RHEL family both words are one daemon, dovecot: each
  // word follows its own protocol (the service object decides whether the
  // shared daemon is stopped).
  if (service == "imap") return protocol_verdict("imap");
  if (service == "pop") return protocol_verdict("pop3");
  // spamd follows exim's switches. exim's software missing is no switch of
  // the administrator's: spamd is then off only for want of software (a
  // running spamd is not stopped for it), unless its own switch says off.
  std::optional<std::string> followed_not_installed;
  if (service == "spamd") {
    Verdict exim = decide("exim", installed);
    if (exim.state == 0 && !exim.not_installed) return off("it follows exim, which is off: " + exim.reason);
    if (exim.state == 0) followed_not_installed = "it follows exim, which is not installed: " + exim.reason;
  }
  if (service == List::EXIM_ALTPORT_SERVICE) {
    // Without a record, or without its state, nothing can be told: a running
    // service must not be stopped for that.
    auto rec = List::canonicalize_service(service, 1, {});
    if (!rec || !rec->enabled) return {};
    return of(*rec->enabled ? 1 : 0, List::EXIM_ALTPORT_FILE + " lists no valid port");
  }
  if (service == "hydavd" && !ServiceConfig::hydavd::is_needed())
    return off("nothing needs it (" + ServiceConfig::hydavd::NOT_NEEDED_FILE + " exists)");
  if (service == "halyard_php_fpm" && dnsonly_check()) return off("this is a DNS-only server");

  if (service == "dnsadmin" || service == "hysrvd") return on();

  if (auto it = config_rules().find(service); it != config_rules().end()) {
    if (auto status = config_status(it->second))
      return of(*status, "the main configuration's setting \"" + std::string(it->second.key) + "\" switches it off");
  }

  // The administrator's own switch: the spam daemon's switch file, else the
  // marker files.
  auto switched = [&]() -> Verdict {
    if (service == "spamd") {
      try {
        return of(Spamd::is_enabled() ? 1 : 0, "its switch file " + Spamd::DISABLE_FILE + " exists");
      } catch (const std::exception& e) {
        Term::warning(std::string("warning: ") + e.what());
        return on();
      }
    }
    bool has_markers = false;
    auto marker_found = existing_marker(service_in, has_markers);
    if (!has_markers) return {};
    if (marker_found) return off("the disable marker " + *marker_found + " exists");
    return on();
  };

  Verdict v = switched();
  if (v.state != 0 && !exempt_from_installed_check(service) && !installed(service))
    // Off either way; but only when no switch says so is it off merely for
    // want of the software, which a caller may choose to pass over.
    v = {0, true, not_installed_reason(service)};
  if (v.state != 0 && followed_not_installed) v = {0, true, *followed_not_installed};
  return v;
}

int is_provided(std::string_view service) {
  int e = is_enabled(service);
  if (e != 0 || !service.starts_with("mysql")) return e;
  auto flag = GlobalCache::data(GlobalCache::SERVER_CACHE, GlobalCache::REMOTE_MYSQL_KEY);
  if (flag) return GlobalCache::is_true(flag) ? 1 : 0;
  return MysqlUtils::MyCnf::Basic::is_remote_mysql() ? 1 : 0;
}

bool are_enabled(const nlohmann::json& selection) {
  return Validate::AnyAllMatcher::match(services_as_items(selection),
                                        [](const std::string& s) { return is_enabled(s) != 0; });
}

bool are_provided(const nlohmann::json& selection) {
  return Validate::AnyAllMatcher::match(services_as_items(selection),
                                        [](const std::string& s) { return is_provided(s) != 0; });
}

bool touch_disable_file(std::string_view service) {
  // The word becomes part of a path: "../x" must not reach outside the markers.
  if (!Validate::Service::is_valid(service)) return false;
  if (is_enabled(service) == 0) return true;
  if (service == "hygreylistd") return GreyList::Config::disable();
  if (!service_has_files(service)) return true;
  auto files = get_files_for_service(service);
  if (!files || files->empty() || files->front().empty()) return false;
  // The marker directory is made as the other state directories are.
  const std::string dir = std::filesystem::path(files->front()).parent_path();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT && !SafeDir::MK::safemkdir(dir, 0755)) return false;
  return FileUtils::TouchFile::touchfile(files->front());
}

bool remove_disable_files(std::string_view service) {
  if (!Validate::Service::is_valid(service)) return false;
  if (!service_has_files(service)) return true;
  auto files = get_files_for_service(service);
  if (!files) return false;
  bool ok = true;
  for (const auto& path : *files) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) ok = false;
  }
  return ok;
}

}  // namespace Halyard::Services::Enabled
