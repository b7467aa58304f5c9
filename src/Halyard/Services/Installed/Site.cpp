#include "Halyard/Services/Installed/Site.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Halyard/Exception.hpp"
#include "Halyard/Pkgr.hpp"
#include "Halyard/RestartSrv/Initd.hpp"
#include "Halyard/RestartSrv/Systemd.hpp"
#include "Halyard/Term/Warning.hpp"

namespace Halyard::Services::Installed::Site {

std::function<std::optional<std::string>(std::string_view)> package_version = [](std::string_view p) {
  return Pkgr::get_package_version(p);
};

namespace {

enum class Seen { Yes, No, Unknown };

struct Look {
  Seen seen;
  std::string what;     // "unit demo.service": what was looked for
  std::string problem;  // with Unknown: why it could not be told
};

// A missing path, or a missing directory on the way, is absence; any other
// failure to test it is no answer.
Look look_at_path(const std::string& what, const std::string& path, bool must_be_executable) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return {Seen::No, what, ""};
    return {Seen::Unknown, what, "\"" + path + "\" cannot be tested: " + errno_text(err)};
  }
  if (!must_be_executable) return {Seen::Yes, what, ""};
  // The init-script adapter runs only an executable regular file.
  return {S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0 ? Seen::Yes : Seen::No, what, ""};
}

Look look_at_unit(const std::string& unit) {
  const std::string what = "unit " + RestartSrv::Systemd::unit_name(unit);
  // Without systemctl there is no systemd, and so no unit.
  if (::access(RestartSrv::Systemd::SYSTEMCTL.c_str(), X_OK) != 0 && (errno == ENOENT || errno == ENOTDIR))
    return {Seen::No, what, ""};
  auto props = RestartSrv::Systemd::has_service_via_systemd(unit);
  if (!props) return {Seen::No, what, ""};
  if (!props->count("LoadState")) return {Seen::Unknown, what, "systemd did not answer about the " + what};
  return {Seen::Yes, what, ""};
}

void warn_unknown(const std::string& service, const std::string& problem) {
  Term::warning("warning: whether the service \"" + service + "\" is installed cannot be told: " + problem +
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

std::optional<std::string> not_installed(const Evidence& e) {
  std::vector<Look> looks;
  if (!e.unit.empty()) looks.push_back(look_at_unit(e.unit));
  for (const auto& script : e.scripts) {
    if (script.empty()) continue;
    const std::string path = RestartSrv::Initd::INIT_D_DIR + "/" + script;
    bool seen_before = false;
    for (const auto& l : looks) seen_before = seen_before || l.what == "init script " + path;
    if (!seen_before) looks.push_back(look_at_path("init script " + path, path, true));
  }
  if (e.binary && !e.binary->empty()) looks.push_back(look_at_path("program " + *e.binary, *e.binary, false));

  bool found = false;
  for (const auto& l : looks) found = found || l.seen == Seen::Yes;
  if (!found) {
    std::vector<std::string> unknown, missing;
    for (const auto& l : looks) {
      if (l.seen == Seen::Unknown) unknown.push_back(l.problem);
      else missing.push_back("no " + l.what);
    }
    if (unknown.empty()) return "there is " + (missing.empty() ? std::string("no unit, init script or program") : listed(missing));
    for (const auto& problem : unknown) warn_unknown(e.service, problem);
  }

  for (const auto& package : e.packages) {
    std::optional<std::string> version;
    try {
      version = package_version(package);
    } catch (const std::exception& ex) {
      std::string why = Exception::get_string(ex);
      while (!why.empty() && (why.back() == '.' || why.back() == '\n')) why.pop_back();
      warn_unknown(e.service, "the query for its package \"" + package + "\" failed (" + why + ")");
      continue;
    }
    if (!version || version->empty()) return "its package \"" + package + "\" is not installed";
  }
  return std::nullopt;
}

}  // namespace Halyard::Services::Installed::Site
