#include "Halyard/Binaries/Rpm.hpp"

#include <sys/wait.h>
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

namespace {

template <typename F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  constexpr std::string_view blanks = " \t\r";
  for (size_t at = line.find_first_not_of(blanks); at != std::string_view::npos;
       at = line.find_first_not_of(blanks, at)) {
    size_t end = line.find_first_of(blanks, at);
    out.push_back(line.substr(at, end == std::string_view::npos ? line.size() - at : end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return out;
}

}  // namespace

VersionAnswer parse_rpm_query(std::string_view output, const std::vector<std::string>& asked, bool with_arch_suffix) {
  static const Regex not_installed("^package (.+?) is not installed$");
  // rpm accepts "foo" and "foo.x86_64" alike but prints only the package's
  // NAME, so each line answers both forms.
  std::map<std::string, std::string, std::less<>> by_name;
  std::set<std::string, std::less<>> said_not_installed;
  for_each_line(output, [&](std::string_view line) {
    if (auto m = not_installed.search(line)) {
      said_not_installed.insert(m->group(1));
      return;
    }
    auto w = words(line);
    if (w.size() == 2) {
      by_name[std::string(w[0])] = std::string(w[1]);
    } else if (w.size() == 3) {
      const std::string answer = with_arch_suffix ? std::string(w[1]) + "." + std::string(w[2]) : std::string(w[1]);
      by_name[std::string(w[0])] = answer;
      by_name[std::string(w[0]) + "." + std::string(w[2])] = answer;
    }
  });
  VersionAnswer a;
  for (const auto& name : asked) {
    if (auto it = by_name.find(name); it != by_name.end())
      a.versions[name] = it->second;
    else if (said_not_installed.count(name))
      a.not_installed.insert(name);
    else
      a.unanswered.push_back(name);
  }
  return a;
}

bool rpm_reported_error(std::string_view errors) {
  bool found = false;
  for_each_line(errors, [&](std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The Berkeley DB back end reports through its own "rpmdb:" prefix.
    if (line.rfind("error:", 0) == 0 || line.rfind("rpmdb:", 0) == 0) found = true;
  });
  return found;
}

std::map<std::string, std::string> Rpm::get_version(const std::vector<std::string>& packages) {
  if (packages.empty())
    throw Exception::create("ProgrammingError", {{"message", "the rpm version query needs at least one package"}});
  check_package_names(packages);
  // The architecture is always asked for: it answers names given as NAME.ARCH.
  std::vector<std::string> args = {"--query", "--nodigest", "--nosignature", "--queryformat",
                                   "%{NAME} %{VERSION}-%{RELEASE} %{ARCH}\n", "--"};
  args.insert(args.end(), packages.begin(), packages.end());
  std::string out, err;
  Role::RunOptions o;
  o.args = std::move(args);
  o.stdout_buffer = &out;
  o.stderr_buffer = &err;
  o.timeout = QUERY_TIMEOUT;
  SafeRun::Extra run_result = run(std::move(o));

  VersionAnswer a = parse_rpm_query(out, packages, with_arch_suffix);
  // rpm exits with the number of packages it did not find, so the status says
  // little: every name must be answered, and an error line fails the query
  // even when a "not installed" line follows it (a broken database).
  const int status = run_result.CHILD_ERROR();
  if (run_result.timed_out() || WIFSIGNALED(status) || rpm_reported_error(err) || !a.unanswered.empty()) {
    const std::string what = "The rpm query for the packages of " + Term::visible(packages.front()) +
                             (packages.size() > 1 ? " and others" : "") + " failed";
    Logger::default_logger().warn(what + ": " + describe_failure(run_result, out, err, a.unanswered));
    throw Exception::create_raw("Generic", what + ".");
  }
  return a.versions;
}

}  // namespace Halyard::Binaries
