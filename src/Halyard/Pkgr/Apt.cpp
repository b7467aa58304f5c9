#include "Halyard/Pkgr/Apt.hpp"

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

Binaries::VersionAnswer parse_dpkg_query(std::string_view output, std::string_view errors, bool with_arch_suffix) {
  Binaries::VersionAnswer a;
  for_each_line(output, [&](std::string_view line) {
    std::istringstream in{std::string(line)};
    std::string status, name, version, arch;
    if (!(in >> status >> name)) return;
    in >> version >> arch;  // both empty for a package dpkg only knows of
    // The second letter is the current state: "i" installed, whatever was
    // wanted (held "hi" and to-be-removed "ri" packages are still installed).
    if (status.size() >= 2 && status[1] == 'i' && !version.empty())
      a.versions[name] = with_arch_suffix && !arch.empty() ? version + std::string(Apt::ARCH_SEPARATOR) + arch : version;
    else
      a.not_installed.insert(name);
  });
  for_each_line(errors, [&](std::string_view line) {
    size_t at = line.find(NOT_FOUND);
    if (at != std::string_view::npos) a.not_installed.insert(std::string(line.substr(at + NOT_FOUND.size())));
  });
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

  Binaries::VersionAnswer a = parse_dpkg_query(out, err, with_arch_suffix);
  // dpkg-query exits 1 when some package is unknown to it; that is an answer
  // as long as every package is accounted for.
  bool accounted = true;
  for (const auto& p : packages)
    if (!a.versions.count(p) && !a.not_installed.count(p)) accounted = false;
  if (run_result.timed_out() || (run_result.CHILD_ERROR() != 0 && !accounted)) {
    const std::string what = "The dpkg-query query for the packages of " + Term::visible(packages.front()) +
                             (packages.size() > 1 ? " and others" : "") + " failed";
    Logger::default_logger().warn(what + ": " + Binaries::Role::Cmd::describe_failure(run_result, out, err));
    throw Exception::create_raw("Generic", what + ".");
  }
  return a.versions;
}

}  // namespace Halyard::Pkgr
