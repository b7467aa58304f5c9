#include "Halyard/RestartSrv/Invocation.hpp"

#include <algorithm>

#include "Halyard/Regex.hpp"
#include "Halyard/RestartSrv/Args.hpp"
#include "Halyard/RestartSrv/Legacy.hpp"
#include "Halyard/ServiceManager.hpp"
#include "Halyard/Validate/Service.hpp"

namespace Halyard::RestartSrv::Entry {
namespace {

const char* const kRefusal = "restartsrv_base is not run under its own name: run it as restartsrv_SERVICE, "
                             "startSERVICE or stopSERVICE.\n";
const char* const kUsage =
    "Usage: restartsrv_SERVICE [--stop|--reload|--status|--check|--graceful|--hard|--attempt N|--verbose|--debug]\n"
    "       startSERVICE, stopSERVICE\n";

bool any_equals(const std::vector<std::string>& args, std::string_view want) {
  return std::find(args.begin(), args.end(), want) != args.end();
}

}  // namespace

std::variant<Invocation, std::string> parse_invocation(const std::string& program, std::vector<std::string> args) {
  if (program.find("restartsrv_base") != std::string::npos) return kRefusal;
  static const Regex invoked(R"((?:^|/)(start|stop|restartsrv_)([\w\-]+)$)");
  auto m = invoked.search(program);
  if (!m) {
    return "The tool was invoked as \"" + program +
           "\"; it must be installed as restartsrv_SERVICE, startSERVICE or stopSERVICE.";
  }
  const std::string action_word = m->group(1);
  std::string service = m->group(2);

  if ((service.empty() || service == PLACEHOLDER_SERVICE) && !args.empty()) {
    service.clear();
    for (const auto& a : args)
      if (!a.starts_with("-")) {
        service = a;
        break;
      }
  }
  // A query, the help, a typo of an action option or an option in a form
  // nobody reads would be passed over and leave the default action, a
  // restart: refused before anything (no lock, no systemctl). The class's
  // own action words are known without building the service object.
  if (auto refusal = unknown_form(args, service, ServiceManager::class_action_words(service))) return *refusal;
  if (any_equals(args, "--help") || any_equals(args, "-h")) return Invocation{service, std::move(args), true};

  // A word that systemctl or a file name could take for something else never
  // gets as far as a lock file or a systemctl call.
  if (!service.empty() && !Validate::Service::is_valid(service)) {
    return "\"" + service + "\" is not a valid service name: it must start with a letter, a digit or \"_\".";
  }

  static const Regex bare("^((?:re)?start|stop)$");
  std::vector<std::string> extra;
  for (const auto& a : args)
    if (bare.match(a)) extra.push_back("--" + a);
  // The appended action options come last and would silently override a
  // query: a report asked for together with an action is refused instead.
  const auto queries = query_options(args);
  if (!queries.empty() && (action_word == "stop" || !extra.empty())) {
    const std::string action = action_word == "stop" ? program.substr(program.rfind('/') + 1) : extra.front().substr(2);
    return "Conflicting request: \"" + queries.front() + "\" asks for a report, \"" + action +
           "\" for an action; nothing was done.";
  }
  args.insert(args.end(), extra.begin(), extra.end());
  if (action_word == "stop") args.push_back("--stop");
  if (auto refusal = refused_argument(args)) return *refusal;
  return Invocation{service, std::move(args), false};
}

std::optional<std::string> refused_service(const std::string& service) {
  static const Regex bare("^((?:re)?start|stop)$");
  if (service.empty()) return kUsage;
  if (bare.match(service)) return "\"" + service + "\" is not a valid service.";
  if (service == "base") return kRefusal;
  return std::nullopt;
}

}  // namespace Halyard::RestartSrv::Entry
