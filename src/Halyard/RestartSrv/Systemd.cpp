#include "Halyard/RestartSrv/Systemd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Halyard/Exception.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/IO/Callback/Write.hpp"
#include "Halyard/Proc/PidNumber.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/SafeRun/Object.hpp"
#include "Halyard/Sys/UserOutput.hpp"
#include "Halyard/Unix/PID/Tiny.hpp"
#include "Halyard/Text/Split.hpp"


namespace Halyard::RestartSrv::Systemd {
namespace {

constexpr std::string_view kSuffix = ".service";
const char* const kStatusOption = "--lines=0";

// LANG=C and TZ=UTC for the duration of a query, so labels are never translated.
class CLocale {
 public:
  CLocale() : lang_(get("LANG")), tz_(get("TZ")) {
    ::setenv("LANG", "C", 1);
    ::setenv("TZ", "UTC", 1);
  }
  ~CLocale() {
    put("LANG", lang_);
    put("TZ", tz_);
  }

 private:
  static std::optional<std::string> get(const char* n) {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void put(const char* n, const std::optional<std::string>& v) {
    if (v) ::setenv(n, v->c_str(), 1);
    else ::unsetenv(n);
  }
  std::optional<std::string> lang_, tz_;
};


// The unit's status report, untranslated, as lines.
std::vector<std::string> status_report(const std::string& service) {
  CLocale c;
  return split_lines(query({"status", kStatusOption, "--", unit_name(service)}));
}

bool valid_property_name(const std::string& k) {
  if (k.empty()) return false;
  for (unsigned char c : k)
    if (!std::isalnum(c) && c != '_') return false;
  return true;
}

std::string prop(const UnitProperties& m, const char* k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

std::string query(const std::vector<std::string>& args) {
  struct stat st {};
  if (::stat(SYSTEMCTL.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(SYSTEMCTL.c_str(), X_OK) != 0) {
    Global::last_child_status() = -1;
    return "";
  }
  IO::Callback::Write discard([](std::string_view) {});
  SafeRun::Options o;
  o.program = SYSTEMCTL;
  o.args = args;
  o.stderr_ = SafeRun::Stream(&discard);
  o.keep_env = true;
  o.timeout = QUERY_TIMEOUT;
  SafeRun::Object run(std::move(o));
  if (run.timed_out()) {
    Global::last_child_status() = run.CHILD_ERROR();
    // Named by its verb and unit ("systemctl show demo.service"), without
    // the options that only shape the answer.
    std::string line = "systemctl";
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "-p") ++i;
      else if (!args[i].starts_with("-")) line += " " + args[i];
    }
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", *run.timed_out());
    throw Exception::create("ProcessFailed::Timeout", {{"program", line}, {"timeout", std::string(limit)}});
  }
  Global::last_child_status() = run.child_pid() ? run.CHILD_ERROR() : -1;
  return run.stdout();
}

bool accepted_fragment(const std::string& fragment) {
  for (const auto& p : UNIT_PREFIXES)
    if (fragment.starts_with(p)) return true;
  return false;
}

std::string unit_name(const std::string& service) {
  if (service.size() < 9 || !service.ends_with(kSuffix)) return service + std::string(kSuffix);
  return service;
}

std::vector<std::string> split_lines(std::string_view text) { return Text::split(text, '\n'); }

UnitProperties parse_show(std::string_view out, bool cut_at_second_equals) {
  UnitProperties props;
  for (const auto& line : split_lines(out)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (cut_at_second_equals) {
      if (auto eq2 = value.find('='); eq2 != std::string::npos) value.resize(eq2);
    }
    if (!valid_property_name(key) || value.empty()) continue;
    props[key] = std::move(value);
  }
  return props;
}

std::optional<pid_t> parse_main_pid(const std::string& out) {
  static const Regex main_pid(R"(\AMainPID=(\d+)\n?\z)");
  if (auto m = main_pid.search(out)) return Proc::parse_pid(m->group(1));
  return std::nullopt;
}

std::vector<pid_t> parse_status_pids(const std::vector<std::string>& report) {
  static const Regex blank(R"(^\s*$)");
  static const Regex cgroup(R"(^\s*CGroup:)");
  static const Regex loaded(R"(^\s*Loaded:\s*(\S+))");
  static const Regex active(R"(^\s*Active:\s*(\S+))");
  // An entry of the control-group tree: the drawing (ASCII in the C locale
  // we ask for, line drawing otherwise), then a process's PID and command or
  // the name of a sub-group, whose processes follow one level deeper. Digits
  // elsewhere in the line (a sub-group "app-2.scope", a command's arguments)
  // are no PID, nor is a sub-group named by digits alone ("7"): a process
  // entry always has its command after the number.
  static const Regex entry(R"(^[ \t]*(?:(?:\||│)[ \t]+)*(?:\|-|`-|├─|└─)(?:([0-9]+)[ \t]+(?=\S))?)");
  std::vector<pid_t> pids;
  bool in_cgroup = false;
  for (const auto& line : report) {
    if (blank.match(line)) break;
    if (!in_cgroup) {
      if (cgroup.match(line)) {
        in_cgroup = true;
        continue;
      }
      if (auto m = loaded.search(line); m && m->group(1) != "loaded") return {};
      if (auto m = active.search(line); m && m->group(1) != "active") return {};
      continue;
    }
    auto m = entry.search(line);
    if (!m) break;
    if (m->groups.size() < 2 || !m->groups[1]) continue;  // a sub-group
    if (auto pid = Proc::parse_pid(m->group(1))) pids.push_back(*pid);
  }
  return pids;
}

CodeAndSignal parse_code_and_signal(const std::vector<std::string>& report) {
  static const Regex blank(R"(^\s*$)");
  static const Regex active(R"(^[ \t]*Active:[ \t]*(\S+))");
  static const Regex main_pid(R"(^[ \t]*Main PID:[ \t]*[0-9]+[ \t]*([^\)]+))");
  static const Regex code(R"(code=([^, ]+))");
  static const Regex signal(R"(signal=([^, ]+))");
  std::optional<std::string> a, c, s;
  for (const auto& line : report) {
    if (blank.match(line)) break;
    if (auto m = active.search(line)) {
      a = m->group(1);
    } else if (auto mp = main_pid.search(line)) {
      const std::string text = mp->group(1);
      if (auto cm = code.search(text)) c = cm->group(1);
      if (auto sm = signal.search(text)) s = sm->group(1);
    }
  }
  return {a, c, s};
}


namespace {

// `systemctl show -p NAME… -- UNIT` in the C locale, read as a property map.
UnitProperties show_properties(const std::string& service, const std::vector<std::string>& names,
                               bool cut_at_second_equals) {
  std::vector<std::string> args{"show"};
  for (const auto& n : names) {
    args.push_back("-p");
    args.push_back(n);
  }
  args.push_back("--");
  args.push_back(unit_name(service));
  std::string out;
  {
    CLocale c;
    out = query(args);
  }
  return parse_show(out, cut_at_second_equals);
}

}  // namespace

UnitProperties get_unit_properties(const std::string& service, const std::vector<std::string>& names) {
  return show_properties(service, names, false);
}

UnitProperties get_service_info_via_systemd(const std::string& service) {
  static const std::vector<std::string> kProperties = {"LoadState",     "FragmentPath", "ActiveState",   "SubState",
                                                       "MainPID",       "PIDFile",      "Type",          "UnitFileState",
                                                       "Result",        "ExecMainCode", "ExecMainStatus"};
  return show_properties(service, kProperties, true);
}

std::optional<UnitProperties> has_service_via_systemd(const std::string& service) {
  if (service.empty()) return std::nullopt;
  UnitProperties props = get_service_info_via_systemd(service);
  if (prop(props, "LoadState") == "not-found") return std::nullopt;
  const std::string fragment = prop(props, "FragmentPath");
  if (!fragment.empty() && !accepted_fragment(fragment)) return std::nullopt;
  return props;
}

std::optional<std::string> get_status_via_systemd(const std::string& service) {
  UnitProperties props = get_service_info_via_systemd(service);
  if (prop(props, "LoadState") != "loaded") return std::nullopt;
  return prop(props, "ActiveState");
}

std::optional<pid_t> get_pid_via_systemd(const std::string& service, const UnitProperties* given) {
  std::string out = query({"show", "-p", "MainPID", "--", unit_name(service)});
  if (Global::last_child_status() == 0 && !out.empty()) {
    if (auto pid = parse_main_pid(out)) return pid;
  }
  UnitProperties fetched;
  const UnitProperties& props = given ? *given : (fetched = get_service_info_via_systemd(service));
  if (prop(props, "LoadState") == "loaded" && prop(props, "ActiveState") == "active") {
    if (auto pid = Proc::parse_pid(prop(props, "MainPID"))) return pid;
    // An exited unit has a process only when one is left in its control
    // group; the rest of the report (its title holds the unit's free-text
    // description) names no process.
    if (prop(props, "SubState") == "exited") {
      auto pids = get_pids_via_systemd(service);
      if (!pids.empty()) return pids.front();
    }
  }
  const std::string pidfile = prop(props, "PIDFile");
  if (!pidfile.empty()) return Unix::PID::Tiny().is_pidfile_running(pidfile);
  return std::nullopt;
}

std::optional<pid_t> main_pid_of_unit(const std::string& service) {
  const std::string out = query({"show", "-p", "MainPID", "--", unit_name(service)});
  if (Global::last_child_status() != 0 || out.empty()) return std::nullopt;
  return parse_main_pid(out);
}

std::vector<pid_t> get_pids_via_systemd(const std::string& service) {
  return parse_status_pids(status_report(service));
}

CodeAndSignal get_code_and_signal_via_systemd(const std::string& service) {
  return parse_code_and_signal(status_report(service));
}

int _run_systemctl(const std::vector<std::string>& args) {
  // Through the command runner: the child is listed for the TERM handler,
  // gets only descriptors 0-2 and a clean signal mask, and the runner's time
  // limit. A working terminal is inherited: its standard descriptors are
  // handed on. Any other output is passed on by the tool, as its own: a pipe
  // whose reader went away must not end systemctl halfway with SIGPIPE.
  if (::access(SYSTEMCTL.c_str(), X_OK) != 0) return -1;
  SafeRun::Options o;
  o.program = SYSTEMCTL;
  o.args = args;
  auto open_fd = [](int fd) { return ::fcntl(fd, F_GETFD) >= 0; };
  auto relay = [](int fd) { return IO::Callback::Write([fd](std::string_view d) { Sys::UserOutput::write(fd, d); }); };
  IO::Callback::Write out = relay(1), err = relay(2);
  auto hand_on = [](int fd) { return Sys::UserOutput::failure(fd) == 0 && ::isatty(fd) == 1; };
  if (open_fd(0)) o.stdin_ = SafeRun::Fd{0};
  if (hand_on(1)) o.stdout_ = SafeRun::Fd{1};
  else if (open_fd(1)) o.stdout_ = SafeRun::Stream(&out);
  if (hand_on(2)) o.stderr_ = SafeRun::Fd{2};
  else if (open_fd(2)) o.stderr_ = SafeRun::Stream(&err);
  SafeRun::Object run(std::move(o));
  return run.child_pid() ? run.CHILD_ERROR() : -1;
}

bool stop_unit_quietly(const std::string& service) {
  SafeRun::Options o;
  o.program = SYSTEMCTL;
  o.args = {"stop", "--no-ask-password", "--", unit_name(service)};
  o.timeout = ACTION_TIMEOUT;
  SafeRun::Object run(std::move(o));
  return run.CHILD_ERROR() == 0 && !run.timed_out();
}

std::optional<std::string> stop_via_systemd(const std::string& service) {
  if (prop(get_service_info_via_systemd(service), "LoadState") != "loaded") return std::nullopt;
  _run_systemctl({"stop", "--", service + std::string(kSuffix)});
  return prop(get_service_info_via_systemd(service), "ActiveState");
}

std::pair<std::optional<std::string>, std::optional<std::string>> restart_via_systemd(const std::string& service) {
  if (prop(get_service_info_via_systemd(service), "LoadState") != "loaded") return {std::nullopt, std::nullopt};
  int status = _run_systemctl({"restart", "--", service + std::string(kSuffix)});
  UnitProperties props = get_service_info_via_systemd(service);
  // Only a clean exit counts: a systemctl that did not start (-1) or was
  // ended by a signal (its time limit, say) restarted nothing we know of.
  if (status != 0) return {prop(props, "ActiveState"), std::nullopt};
  return {prop(props, "ActiveState"), prop(props, "MainPID")};
}

}  // namespace Halyard::RestartSrv::Systemd
