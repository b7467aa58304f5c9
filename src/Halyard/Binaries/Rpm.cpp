#include "Halyard/Binaries/Rpm.hpp"

#include <unistd.h>

#include "Halyard/Exception.hpp"
#include "Halyard/Logger.hpp"
#include "Halyard/Regex.hpp"
#include "Halyard/Term/Visible.hpp"

namespace Halyard::Binaries {

std::string Rpm::bin_path() const {
  for (const auto& p : PROGRAMS)
    if (::access(p.c_str(), X_OK) == 0) return p;
  return "";
}

bool Rpm::needs_lock(const std::vector<std::string>& args) const {
  if (args.empty()) return true;
  const std::string& first = args.front();
  // Query mode only reads the database, also for package files (-qp).
  return !(first == "--query" || (first.size() >= 2 && first[0] == '-' && first[1] == 'q'));
}

VersionAnswer parse_rpm_query(std::string_view output) {
  static const Regex not_installed("^package (.+?) is not installed$");
  static const Regex name_version("^(\\S+?)\\s+(.+?)$");
  VersionAnswer a;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (line.empty()) continue;
    if (auto m = not_installed.search(line)) {
      a.not_installed.insert(m->group(1));
    } else if (auto m2 = name_version.search(line)) {
      a.versions[m2->group(1)] = m2->group(2);
    } else {
      a.versions[std::string(line)] = "";
    }
  }
  return a;
}

std::map<std::string, std::string> Rpm::get_version(const std::vector<std::string>& packages) {
  if (packages.empty())
    throw Exception::create("ProgrammingError", {{"message", "the rpm version query needs at least one package"}});
  check_package_names(packages);
  std::vector<std::string> args = {"--query", "--nodigest", "--nosignature", "--queryformat",
                                   with_arch_suffix ? "%{NAME} %{VERSION}-%{RELEASE}.%{ARCH}\n"
                                                    : "%{NAME} %{VERSION}-%{RELEASE}\n",
                                   "--"};
  args.insert(args.end(), packages.begin(), packages.end());
  std::string out, err;
  Role::RunOptions o;
  o.args = std::move(args);
  o.stdout_buffer = &out;
  o.stderr_buffer = &err;
  o.timeout = QUERY_TIMEOUT;
  SafeRun::Extra run_result = run(std::move(o));

  VersionAnswer a = parse_rpm_query(out);
  // rpm exits with the number of packages it did not find, so a non-zero
  // status is an answer as long as every package is accounted for.
  bool accounted = true;
  for (const auto& p : packages)
    if (!a.versions.count(p) && !a.not_installed.count(p)) accounted = false;
  if (run_result.timed_out() || (run_result.CHILD_ERROR() != 0 && !accounted)) {
    const std::string what = "The rpm query for the packages of " + Term::visible(packages.front()) +
                             (packages.size() > 1 ? " and others" : "") + " failed";
    Logger::default_logger().warn(what + ": " + describe_failure(run_result, out, err));
    throw Exception::create_raw("Generic", what + ".");
  }
  return a.versions;
}

}  // namespace Halyard::Binaries
