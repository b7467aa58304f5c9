// Site definitions of custom services (JSON): every value that is kept lies
// in its stated range, names that reach systemctl, a file name or a helper are
// plain names (never options, paths or empty), and the program is a full path.
#include <algorithm>
#include <cstdint>

#include "Halyard/ServiceManager.hpp"
#include "Halyard/ServiceManager/Base.hpp"
#include "check.hpp"

using namespace Halyard::ServiceManager;

namespace {
void require_range(const std::optional<int>& v, int low, int high, const char* what) {
  if (v) fuzz::require(*v >= low && *v <= high, what, std::to_string(*v));
}
bool control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
// A name that becomes a unit, file, user or package name or a helper's
// argument: a word, never an option, a path or an empty argument.
void require_name(const std::string& v, const char* what) {
  fuzz::require(!v.empty() && v.front() != '-' && v != "." && v != ".." && v.find('/') == std::string::npos &&
                    std::none_of(v.begin(), v.end(), control),
                what, v);
}
void require_name(const std::optional<std::string>& v, const char* what) {
  if (v) require_name(*v, what);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  Attributes a;
  std::string base;
  try {
    a = attributes_from_json(in, &base);
  } catch (const std::exception&) {
    return 0;  // a malformed definition is refused with a message
  }
  require_range(a.restart_attempts, 0, 100, "restart_attempts");
  require_range(a.startup_timeout, 1, 3600, "startup_timeout");
  require_range(a.suspend_time, 0, 86400, "suspend_time");
  for (auto* f : {&a.block_fresh_install, &a.can_check_service_status, &a.disable_output_partial,
                  &a.graceful_by_default, &a.has_single_pid, &a.is_configured, &a.is_halyard_service,
                  &a.support_reload, &a.is_graceful_restart_enabled})
    require_range(*f, 0, 1, "flag");
  if (a.ports)
    for (int p : *a.ports) require_range(p, 1, 65535, "port");
  require_name(a.service, "service name is no plain name");
  require_name(a.service_override, "unit name is no plain name");
  require_name(a.service_to_suspend, "suspended service name is no plain name");
  require_name(a.processowner, "process owner is no plain name");
  if (a.service_package)
    for (const auto& p : *a.service_package) require_name(p, "package name is no plain name");
  if (a.service_binary && *a.service_binary) {
    const std::string& bin = **a.service_binary;
    fuzz::require(!bin.empty() && bin.front() == '/' && std::none_of(bin.begin(), bin.end(), control),
                  "program is no full path", bin);
  }
  return 0;
}
