#include "Halyard/Services/Env.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "Halyard/Env.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Timezones.hpp"

namespace Halyard::Services::Env {
namespace {

struct Saved {
  bool cleaned = false;
  std::optional<std::string> value;
};
Saved& saved_rpm_lock() {
  static Saved saved;
  return saved;
}

}  // namespace

std::optional<std::string> inherited_rpm_lock_holder() {
  const Saved& s = saved_rpm_lock();
  if (s.cleaned) return s.value;
  const char* v = std::getenv(RPM_LOCK_VARIABLE);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void setup_env_for_starting_a_daemon() {
  if (!saved_rpm_lock().cleaned) {
    saved_rpm_lock().value = inherited_rpm_lock_holder();
    saved_rpm_lock().cleaned = true;
  }
  Halyard::Env::clean_env(EXTRA_KEEP);
  ::unsetenv(RPM_LOCK_VARIABLE);
  ::unsetenv("TMP");
  ::unsetenv("TEMP");
  ::setenv("HOME", DAEMON_HOME.c_str(), 1);
  ::setenv("USER", DAEMON_USER.c_str(), 1);
  ::setenv("RESTARTSRV", "1", 1);
  ::setenv("TZ", Timezones::calculate_TZ_env().c_str(), 1);
  if (::chdir(DAEMON_CWD.c_str()) != 0) {
    int err = errno;
    throw Exception::create_raw("Generic", "The system failed to change to the directory \"" + DAEMON_CWD +
                                               "\": " + errno_text(err));
  }
}

}  // namespace Halyard::Services::Env
