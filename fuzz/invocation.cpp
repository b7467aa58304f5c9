// The invoked name and the argument list, as the command entry reads them:
// the input is the name, then the arguments, separated by NUL bytes.
#include <cstdint>

#include "Halyard/Exception.hpp"
#include "Halyard/Global.hpp"
#include "Halyard/ServiceManager.hpp"
#include "Halyard/RestartSrv/Args.hpp"
#include "Halyard/RestartSrv/Invocation.hpp"
#include "Halyard/Validate/Service.hpp"
#include "check.hpp"

using namespace Halyard::RestartSrv;

// The service manager is not linked into this target: every service has one
// custom action word here, so the typo guard's exemption is exercised too.
namespace Halyard::ServiceManager {
std::vector<std::string> class_action_words(std::string_view) { return {"rebuild"}; }
}  // namespace Halyard::ServiceManager

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto words = fuzz::split_nul({reinterpret_cast<const char*>(data), size});
  const std::string program = words.front();
  words.erase(words.begin());

  auto parsed = Entry::parse_invocation(program, words);
  if (std::holds_alternative<std::string>(parsed)) return 0;
  const auto& inv = std::get<Entry::Invocation>(parsed);
  if (inv.help) return 0;
  // Whatever the name or the arguments held, the service word that goes on
  // to systemctl and the lock file is a valid name: never an option.
  if (!inv.service.empty()) {
    fuzz::require(inv.service[0] != '-', "service word starts with '-'", inv.service);
    fuzz::require(Halyard::Validate::Service::is_valid(inv.service), "service word not valid", inv.service);
  }
  if (Entry::refused_service(inv.service)) return 0;

  // The repaired list goes through the option parser: it either refuses it
  // or answers an action and an attempt within range.
  Halyard::Global::argv() = inv.args;
  try {
    const ParsedArgs a = parseargv();
    fuzz::require(a.action == RESTART || a.action == STOP || a.action == RELOAD || a.action == 0, "unknown action");
    // A stop or a query never degrades into a restart: a report asked for
    // leaves no action at all.
    fuzz::require(!((a.check || a.status) && a.action != 0), "query together with an action");
    fuzz::require(a.action != 0 || a.check || a.status, "no action and no query");
    if (a.attempt) {
      auto n = parse_attempt(*a.attempt);
      fuzz::require(n && *n >= 1 && *n <= MAX_ATTEMPT, "attempt out of range", *a.attempt);
    }
    fuzz::require(a.verbose >= 0 && a.verbose <= 2, "verbosity out of range");
  } catch (const Halyard::Exception&) {
  }
  return 0;
}
