// Suspension files of the service monitor: a file's number decides whether
// the service counts as suspended, and nothing else in it does.
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "Halyard/Chkservd/Tiny.hpp"
#include "check.hpp"
#include "tmpdir.hpp"

namespace Tiny = Halyard::Chkservd::Tiny;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static const bool ready = [] {
    Tiny::service_suspend_dir = fuzz::scratch_dir();
    return true;
  }();
  (void)ready;
  fuzz::put_file(Tiny::service_suspend_dir + "/svc", in);

  const auto all = Tiny::load_service_suspensions();
  fuzz::require(all && all->count("svc") == 1, "suspension file not listed");
  const time_t before = ::time(nullptr);
  const bool suspended = Tiny::is_service_suspended(all, "svc");
  // Suspended only by an end time still ahead, written first in the file.
  if (suspended) {
    const std::string text(in);
    char* end = nullptr;
    const long long until = std::strtoll(text.c_str(), &end, 10);
    fuzz::require(end != text.c_str() && until >= static_cast<long long>(before), "suspended without a future end", in);
  }
  return 0;
}
