/*
 * Holds the restart tool's legacy helpers: choosing the output object from the arguments, building
 * PATH from the directories that exist, finding a service's init script, judging whether a service
 * is disabled, locating mysqladmin and killing doomed processes. check_service decides whether a
 * service runs by trying several sources in turn: systemd, then a PID file, then the /proc entry,
 * then the running check, and finally the generic service lookup. It returns one status line, or
 * an empty string for down. The "with PID N" wording it produces is what RunRecord::pid_in_status
 * later reads back.
 */
#include "Halyard/RestartSrv/Legacy.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Halyard/Kill.hpp"
#include "Halyard/Output/Formatted/HTML.hpp"
#include "Halyard/Output/Formatted/Terminal.hpp"
#include "Halyard/Proc/PidFile.hpp"
#include "Halyard/Proc/PidNumber.hpp"
#include "Halyard/ProcessCheck/Running.hpp"
#include "Halyard/PsParser.hpp"
#include "Halyard/PsParser/ProcFiles.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/RestartSrv/Initd.hpp"
#include "Halyard/RestartSrv/RunRecord.hpp"
#include "Halyard/RestartSrv/Systemd.hpp"
#include "Halyard/Services/Check.hpp"
#include "Halyard/Services/Command.hpp"
#include "Halyard/Services/Enabled.hpp"
#include "Halyard/Text/Split.hpp"

namespace Halyard::RestartSrv {
namespace {

// stat follows symbolic links, so a link to a directory counts as a directory.
bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Falls back to the numeric ID when the lookup fails or finds no entry; uid 1234 without a passwd
// entry gives "1234".
std::string owner_name(uid_t uid) {
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) return res->pw_name;
  return std::to_string(uid);
}

// For service "exim", what "/usr/sbin/exim -bd", owner "root", PID 42 and label "pidfile", this
// gives "exim (/usr/sbin/exim -bd) is running as root with PID 42 (check method: pidfile)" plus a
// newline.
std::string running_text(const std::string& service, const std::string& what, const std::string& owner, long pid,
                         const std::string& label) {
  return service + " (" + what + ") is running as " + owner + " with PID " + std::to_string(pid) +
         " (check method: " + label + ")\n";
}

}  // namespace

std::shared_ptr<Output> get_formatted_output_object(const std::vector<std::string>& args) {
  // --json: one JSON record per message, for programs; never colour, never
  // markup, whatever else the arguments say.
  for (const auto& a : args)
    if (a == "--json") return std::make_shared<Output>(Output::Options{.filehandle = RunRecord::output_fd()});
  // Runs only after the --json loop, so --json wins over any html argument; a substring match, so
  // "--output=html" also selects HTML.
  for (const auto& a : args)
    if (a.find("html") != std::string::npos) return std::make_shared<Output::Formatted::HTML>();
  return std::make_shared<Output::Formatted::Terminal>();
}

// Keeps the order of PATH_DIRS and skips missing directories; when none exist, PATH is set to an
// empty string.
void setuppath() {
  std::string path;
  for (const auto& d : PATH_DIRS) {
    if (!is_dir(d)) continue;
    if (!path.empty()) path += ':';
    path += d;
  }
  ::setenv("PATH", path.c_str(), 1);
}

// Gives nothing for units systemd knows and for clamd. Otherwise an exact case-insensitive name
// returns at once; failing that, the first name starting with the service wins, then the first
// S/K-numbered one. "First" follows readdir order.
std::optional<std::string> getinitfile(std::string_view service) {
  if (Systemd::has_service_via_systemd(std::string(service))) return std::nullopt;
  if (service == "clamd") return std::nullopt;
  const std::string dir = Initd::init_d_dir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  static const Regex hidden(R"(^\.)");
  static const Regex backup(R"(\.rpm[a-z]+$)");
  const Regex partial("^" + Regex::quote(service), Regex::CASELESS);
  const Regex numeric("^[SK]?[0-9]+" + Regex::quote(service) + "$", Regex::CASELESS);
  std::optional<std::string> partial_match, numeric_match;
  std::string lower(service);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Skips hidden names and package leftovers such as "httpd.rpmsave".
    if (hidden.match(name) || backup.match(name)) continue;
    std::string full = dir + "/" + name;
    struct stat st {};
    // Only executable regular files qualify; stat follows links.
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(full.c_str(), X_OK) != 0) continue;
    std::string lname = name;
    for (auto& c : lname) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The directory is closed before this early return, so the handle is not leaked.
    if (lname == lower) {
      ::closedir(d);
      return full;
    }
    if (partial.match(name)) {
      if (!partial_match) partial_match = full;
    } else if (!numeric_match && numeric.match(name)) {
      numeric_match = full;
    }
  }
  ::closedir(d);
  if (partial_match) return partial_match;
  return numeric_match;
}

// Returns 1 for disabled. A syslog service known to neither systemd nor init.d counts as disabled;
// any other service counts as disabled only when its first default marker is a regular file.
int is_service_disabled(std::string_view service) {
  // The legacy installed test only doubts the system-log services, which it
  // finds through systemd or an init script.
  if (service == "syslogd" || service == "rsyslogd") {
    std::string s(service);
    if (!Systemd::has_service_via_systemd(s) && !Initd::has_service_via_initd(s)) return 1;
  }
  struct stat st {};
  std::string marker = Services::Enabled::first_default_marker(service);
  return ::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

std::optional<std::string> find_mysqladmin() {
  for (const auto& d : MYSQLADMIN_DIRS) {
    std::string p = d + "/mysqladmin";
    if (exists(p)) return p;
  }
  return std::nullopt;
}

bool _has_proc() { return is_dir(ServiceManager::Base::PROC_PATH); }

// A pattern, when set, takes precedence over the name list. Empty owners leave the owner filter
// default-constructed.
bool doomedprocess(const ServiceManager::DoomedRules& rules, bool verbose, int wait,
                   const std::vector<std::string>& owners) {
  std::set<pid_t> lineage_set = Kill::own_lineage();
  std::vector<pid_t> lineage(lineage_set.begin(), lineage_set.end());
  PsParser::NameOrPattern target = rules.pattern
                                       ? PsParser::NameOrPattern(std::make_shared<const Regex>(*rules.pattern))
                                       : PsParser::NameOrPattern(rules.names);
  PsParser::Owners allowed;
  if (!owners.empty()) allowed = owners;
  return Kill::safekill(target, verbose, wait, lineage, allowed);
}

std::string check_service(const CheckServiceOptions& o) {
  // A caller's PID goes through the same check as any other.
  std::optional<pid_t> pid;
  if (o.pid) pid = Proc::parse_pid(std::to_string(*o.pid));
  std::string label = o.check_method.value_or("");
  bool systemd_branch = false;

  if (!o.ignore_systemd) {
    if (auto props = Systemd::has_service_via_systemd(o.service)) {
      systemd_branch = true;
      auto P = Systemd::get_pid_via_systemd(o.service);
      // systemd is trusted unless the caller's PID differs from systemd's, or the caller has a PID
      // that systemd lacks. Either way the PID-file step is skipped afterwards, and the caller's
      // PID goes on to /proc.
      if (!(pid && P && *pid != *P) && !(pid && !P)) {
        if (!pid) pid = P;
        label = SYSTEMD_CHECK_METHOD;
        auto get = [&](const char* k) {
          auto it = props->find(k);
          return it == props->end() ? std::string() : it->second;
        };
        const std::string type = get("Type"), active = get("ActiveState");
        // An active oneshot unit reports without a PID. For forking units the first unit PID is
        // taken, and simple units need MainPID to match and the state to be active and running.
        if (type == "oneshot") {
          if (active == "active") return o.service + " (oneshot unit is active) (check method: " + label + ")\n";
        } else if (!pid && type == "forking") {
          if (active == "active") {
            auto pids = Systemd::get_pids_via_systemd(o.service);
            if (!pids.empty()) pid = pids.front();
          }
        } else if (type == "simple") {
          if (pid && get("MainPID") == std::to_string(*pid) && active == "active" && get("SubState") == "running") {
            return o.service + " (" + get("FragmentPath") + ") is running with PID " + std::to_string(*pid) +
                   " (check method: " + label + ")\n";
          }
        }
        // A unit known to systemd with no PID is down; the generic lookup is not tried.
        if (!pid) return "";
      }
    }
  }

  // Reached only when systemd did not claim the service and no PID is known yet.
  if (!systemd_branch && !pid && o.pidfile && !o.pidfile->empty()) {
    // Only a valid process number counts; a stale file means down: its
    // number now belongs to a process that is not the service's.
    const auto content = Proc::PidFile::read(*o.pidfile);
    if (content.pid) {
      bool stale = false;
      if (o.pidfile_is_stale) {
        stale = o.pidfile_is_stale(*o.pidfile, *content.pid, content);
      } else {
        Proc::PidFile::Identity who;
        who.service = o.service;
        stale = Proc::PidFile::judge(*content.pid, content, who).stale;
      }
      if (stale) return "";
      pid = content.pid;
      label = "pidfile";
    }
  }

  const std::string proc = ServiceManager::Base::PROC_PATH;
  // Without /proc, or when the command is ignored, this step is passed over.
  if (pid && _has_proc()) {
    const std::string dir = proc + "/" + std::to_string(*pid);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
    // A zombie keeps its entry, but the service it was has ended.
    if (!Proc::PidFile::runs(*pid)) return "";
    std::string owner = owner_name(st.st_uid);
    std::string raw;
    if (!PsParser::ProcFiles::read_path(dir + "/cmdline", raw)) return "";
    // The text is cut at the first newline, split on NUL and joined with spaces, so
    // "nginx\0-g\0daemon off;\0" becomes "nginx -g daemon off;".
    if (auto nl = raw.find('\n'); nl != std::string::npos) raw.resize(nl);
    std::vector<std::string> words = Text::split(raw, '\0');
    while (!words.empty() && words.back().empty()) words.pop_back();  // split drops trailing empty fields
    std::string cmdline;
    for (size_t i = 0; i < words.size(); ++i) cmdline += (i ? " " : "") + words[i];
    // The directory is checked again after reading, so a process that ended meanwhile counts as
    // down.
    if (!is_dir(dir)) return "";
    if (!Services::Command::should_ignore_this_command(cmdline)) {
      // With no label the /proc directory itself becomes the label; otherwise the marker is
      // appended, as in "pidfile+proc".
      label = label.empty() ? dir : label + PROC_MARKER;
      return running_text(o.service, cmdline, owner, *pid, label);
    }
  }

  // Needs a user; a thrown std::exception means the PID is not this service's, and control falls
  // through to the generic lookup.
  if (pid && !o.service.empty() && o.user) {
    try {
      auto guard = Exception::get_stack_trace_suppressor();
      ProcessCheck::Running check({std::to_string(*pid), *o.user, o.service, /*use_services_ignore=*/true});
      check.check_all();
      auto words = check.pid_object().cmdline();
      std::string cmd;
      for (const auto& w : words) cmd += (cmd.empty() ? "" : " ") + w;
      // The label becomes "ps", or gets "+ps" appended, as in "systemd+ps".
      label = label.empty() ? RUNNING_CHECK_WORD : label + RUNNING_CHECK_MARKER;
      return running_text(o.service, cmd, *o.user, *pid, label);
    } catch (const std::exception&) {
      // Not this service's process.
    }
  }

  return Services::check_service(o.service, o.user, o.command_line_regex);
}

}  // namespace Halyard::RestartSrv
