/*
 * Gives the optional adapter operations their default bodies. Each one throws a ProgrammingError
 * naming the operation, so a caller that skips offers() fails loudly instead of getting an
 * invented answer.
 */
#include "Halyard/ServiceManager/Adapter.hpp"

#include "Halyard/Exception.hpp"

namespace Halyard::ServiceManager {
namespace {
// Marked noreturn so the non-void defaults below compile with no return statement, since the throw
// is their only way out.
[[noreturn]] void not_offered(const char* op) {
  throw Exception::create("ProgrammingError",
                          {{"message", std::string("the adapter does not offer \"") + op + "\"; ask offers() first"}});
}
}  // namespace

bool Adapter::restart(Base&) { not_offered("restart"); }
bool Adapter::reload(Base&) { not_offered("reload"); }
bool Adapter::check(Base&, const std::string&) { not_offered("check"); }
std::string Adapter::status_helper(Base&) { not_offered("status_helper"); }
bool Adapter::is_up(Base&, const std::optional<std::string>&) { not_offered("is_up"); }
bool Adapter::restart_attempt(Base&, int) { not_offered("restart_attempt"); }
const UnitProperties& Adapter::service_via_systemd() const { not_offered("service_via_systemd"); }

}  // namespace Halyard::ServiceManager
