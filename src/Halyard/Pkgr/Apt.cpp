#include "Halyard/Pkgr/Apt.hpp"

#include <sys/wait.h>

#include <set>
#include <sstream>

#include "Halyard/Exception.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/Term/Visible.hpp"

namespace Halyard::Pkgr {
namespace {

constexpr std::string_view NOT_FOUND = "no packages found matching ";

template <typename F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
}

}  // namespace

Binaries::VersionAnswer parse_dpkg_query(std::string_view output, std::string_view errors,
                                         const std::vector<std::string>& asked, bool with_arch_suffix) {
  struct Line {
    std::string package, arch, version;
    bool installed;
  };
  std::vector<Line> lines;
  for_each_line(output, [&](std::string_view text) {
    std::istringstream in{std::string(text)};
    std::string status, name, version, arch;
    if (!(in >> status >> name)) return;
    in >> version >> arch;  // both empty for a package dpkg only knows of
    // The second letter is the current state. Only "n" (not installed) and
    // "c" (only its configuration files left) mean the software is gone.
    // Every other state has the package's files on disk, whatever was
    // wanted (held "hi", to-be-removed "ri"): configured with triggers
    // awaited ("W") or pending ("t"), and also unpacked ("U"),
    // half-configured ("F") or half-installed ("H") while a maintainer
    // script runs, whose postinst may well restart its service through us.
    const bool installed = status.size() >= 2 && status[1] != 'n' && status[1] != 'c' && !version.empty();
    lines.push_back({std::move(name), std::move(arch), std::move(version), installed});
  });
  std::set<std::string, std::less<>> not_found;
  for_each_line(errors, [&](std::string_view line) {
    size_t at = line.find(NOT_FOUND);
    if (at != std::string_view::npos) not_found.insert(std::string(line.substr(at + NOT_FOUND.size())));
  });

  Binaries::VersionAnswer a;
  for (const auto& asked_name : asked) {
    // "name:arch" is the package of that architecture; a bare name any of them
    // (dpkg-query prints the bare name of packages that are not Multi-Arch:
    // same, so the asked text itself cannot be looked for).
    const size_t colon = asked_name.find(':');
    const std::string_view package = std::string_view(asked_name).substr(0, colon);
    const std::string_view arch =
        colon == std::string::npos ? std::string_view() : std::string_view(asked_name).substr(colon + 1);
    bool listed = false;
    for (const auto& l : lines) {
      if (l.package != package) continue;
      // A package dpkg knows without an architecture is installed in none.
      if (colon != std::string::npos && l.arch != arch && !(l.arch.empty() && !l.installed)) continue;
      listed = true;
      if (l.installed)
        a.versions[asked_name] =
            with_arch_suffix && !l.arch.empty() ? l.version + std::string(Apt::ARCH_SEPARATOR) + l.arch : l.version;
    }
    if (a.versions.count(asked_name)) continue;
    if (listed || not_found.count(asked_name))
      a.not_installed.insert(asked_name);
    else
      a.unanswered.push_back(asked_name);
  }
  return a;
}

Binaries::Debian::DpkgQuery& Apt::dpkg_query() {
  if (!dpkg_query_) dpkg_query_ = std::make_unique<Binaries::Debian::DpkgQuery>();
  return *dpkg_query_;
}

Binaries::Debian::Dpkg& Apt::dpkg() {
  if (!dpkg_) dpkg_ = std::make_unique<Binaries::Debian::Dpkg>();
  return *dpkg_;
}

Binaries::Debian::AptCache& Apt::apt_cache() {
  if (!apt_cache_) apt_cache_ = std::make_unique<Binaries::Debian::AptCache>();
  return *apt_cache_;
}

std::map<std::string, std::string> Apt::installed_packages(const std::vector<std::string>& packages) {
  if (packages.empty()) return {};
  Binaries::Role::Cmd::check_package_names(packages);
  std::vector<std::string> args = {"--show", "--showformat=${db:Status-Abbrev} ${Package} ${Version} ${Architecture}\n",
                                   "--"};
  args.insert(args.end(), packages.begin(), packages.end());
  std::string out, err;
  Binaries::Role::RunOptions o;
  o.args = std::move(args);
  o.stdout_buffer = &out;
  o.stderr_buffer = &err;
  o.timeout = Binaries::Role::Cmd::QUERY_TIMEOUT;
  SafeRun::Extra run_result = dpkg_query().run(std::move(o));

  Binaries::VersionAnswer a = parse_dpkg_query(out, err, packages, with_arch_suffix);
  // dpkg-query exits 1 when some package is unknown to it and 2 on errors.
  // Exit 0 or 1 is an answer only when every asked name is accounted for.
  const int status = run_result.CHILD_ERROR();
  const bool ended_well = !run_result.timed_out() && WIFEXITED(status) && WEXITSTATUS(status) <= 1;
  if (!ended_well || !a.unanswered.empty()) {
    const std::string what = "The dpkg-query query for the packages of " + Term::visible(packages.front()) +
                             (packages.size() > 1 ? " and others" : "") + " failed";
    Logger::default_logger().warn(what + ": " +
                                  Binaries::Role::Cmd::describe_failure(run_result, out, err, a.unanswered));
    throw Exception::create_raw("Generic", what + ".");
  }
  return a.versions;
}

}  // namespace Halyard::Pkgr
