#include "Halyard/Services/Installed/Site.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Halyard/Exception.hpp"
#include "Halyard/Pkgr.hpp"
#include "Halyard/RestartSrv/Initd.hpp"
#include "Halyard/RestartSrv/Systemd.hpp"
#include "Halyard/Term/Visible.hpp"
#include "Halyard/Term/Warning.hpp"

namespace Halyard::Services::Installed::Site {

std::function<std::optional<std::string>(std::string_view)> package_version = [](std::string_view p) {
  return Pkgr::get_package_version(p);
};

namespace {

// What one look found: something the adapter can use, nothing at all, or
// something that is there but cannot serve (a link loop, a file that is not
// executable, a unit systemd cannot load or that lies where the tool does not
// drive units from), described as a clause for the verdict.
enum class Seen { Usable, Absent, Unusable };

struct Look {
  Seen seen;
  std::string what;     // "unit demo.service": what was looked for
  std::string problem;  // with Unusable: what is wrong with it
};

// The init-script adapter runs only an executable regular file, and a
// program is run as it is: anything else at the path is no evidence. A
// missing path, or a missing directory on the way, is absence.
Look look_at_path(const std::string& what, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return {Seen::Absent, what, ""};
    return {Seen::Unusable, what, "the " + what + " cannot be used (" + errno_text(err) + ")"};
  }
  if (!S_ISREG(st.st_mode)) return {Seen::Unusable, what, "the " + what + " is not a regular file"};
  if (::access(path.c_str(), X_OK) != 0) return {Seen::Unusable, what, "the " + what + " is not executable"};
  return {Seen::Usable, what, ""};
}

// Only a unit systemd has loaded from a directory the tool drives units from
// is used through systemd. A unit generated from an init script lies outside
// them: its script counts through the look at the init script.
Look look_at_unit(const std::string& unit) {
  const std::string name = RestartSrv::Systemd::unit_name(unit);
  const std::string what = "unit " + name;
  // Without systemctl there is no systemd, and so no unit.
  if (::access(RestartSrv::Systemd::SYSTEMCTL.c_str(), X_OK) != 0 && (errno == ENOENT || errno == ENOTDIR))
    return {Seen::Absent, what, ""};
  // A systemctl that does not answer in time throws: that is a failure of
  // the run, never a missing unit.
  auto props = RestartSrv::Systemd::get_service_info_via_systemd(unit);
  const std::string state = props.count("LoadState") ? props["LoadState"] : "";
  const std::string fragment = props.count("FragmentPath") ? props["FragmentPath"] : "";
  if (state.empty()) return {Seen::Unusable, what, "systemd did not answer about the " + what};
  if (state == "not-found") return {Seen::Absent, what, ""};
  if (state == "masked") return {Seen::Unusable, what, "the " + what + " is masked"};
  if (state != "loaded")
    return {Seen::Unusable, what, "systemd cannot load the " + what + " (its load state is " + Term::visible(state) + ")"};
  if (!fragment.empty() && !RestartSrv::Systemd::accepted_fragment(fragment))
    return {Seen::Unusable, what,
            "the " + what + " is defined in " + Term::visible(fragment) +
                ", outside the unit directories the tool drives through systemd"};
  return {Seen::Usable, what, ""};
}

void warn_unknown(const std::string& service, const std::string& problem) {
  Term::warning("warning: whether the service " + service + " is installed cannot be told: " + problem +
                "; it counts as installed.");
}

// "a, b and c"
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::string Evidence::named() const {
  std::string out = "\"" + Term::visible(service) + "\"";
  if (!served_as.empty() && served_as != service) out += " (its service_override \"" + Term::visible(served_as) + "\")";
  return out;
}

std::optional<std::string> not_installed(const Evidence& e) {
  std::vector<Look> looks;
  if (!e.unit.empty()) looks.push_back(look_at_unit(e.unit));
  for (const auto& script : e.scripts) {
    if (script.empty()) continue;
    const std::string path = RestartSrv::Initd::INIT_D_DIR + "/" + script;
    bool seen_before = false;
    for (const auto& l : looks) seen_before = seen_before || l.what == "init script " + path;
    if (!seen_before) looks.push_back(look_at_path("init script " + path, path));
  }
  if (e.binary && !e.binary->empty()) looks.push_back(look_at_path("program " + *e.binary, *e.binary));

  // Only what the adapter could use counts: a daemon with nothing usable is
  // refused before anything is done to it, whatever runs now, since a
  // restart could stop it and never start it again.
  bool found = false;
  for (const auto& l : looks) found = found || l.seen == Seen::Usable;
  if (!found) {
    std::vector<std::string> absent, clauses;
    for (const auto& l : looks) {
      if (l.seen == Seen::Absent) absent.push_back("no " + l.what);
      else clauses.push_back(l.problem);
    }
    if (!absent.empty()) clauses.insert(clauses.begin(), "there is " + listed(absent));
    if (clauses.empty()) clauses.push_back("there is no unit, init script or program");
    std::string out;
    for (const auto& c : clauses) out += (out.empty() ? "" : "; ") + c;
    return out;
  }

  for (const auto& package : e.packages) {
    std::optional<std::string> version;
    try {
      version = package_version(package);
    } catch (const std::exception& ex) {
      std::string why = Exception::get_string(ex);
      while (!why.empty() && (why.back() == '.' || why.back() == '\n')) why.pop_back();
      warn_unknown(e.named(), "the query for its package \"" + package + "\" failed (" + why + ")");
      continue;
    }
    if (!version || version->empty()) return "its package \"" + package + "\" is not installed";
  }
  return std::nullopt;
}

}  // namespace Halyard::Services::Installed::Site
