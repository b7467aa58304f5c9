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

// Variables the tool itself reads after the daemon environment dropped
// them: their values when the environment was cleaned.
struct Saved {
  bool cleaned = false;
  std::optional<std::string> rpm_lock;
  std::optional<std::string> base_install;
  bool invocation_id = false;
};
Saved& saved() {
  static Saved s;
  return s;
}

std::optional<std::string> current(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

std::optional<std::string> inherited_rpm_lock_holder() {
  return saved().cleaned ? saved().rpm_lock : current(RPM_LOCK_VARIABLE);
}

std::optional<std::string> inherited_base_install() {
  return saved().cleaned ? saved().base_install : current(BASE_INSTALL_VARIABLE);
}

bool run_as_a_units_process(bool from_systemd, pid_t parent) {
  if (from_systemd) return true;
  const bool marked = saved().cleaned ? saved().invocation_id : current("INVOCATION_ID").has_value();
  return parent == 1 && marked;
}

void clear_inherited() { saved() = {}; }

void setup_env_for_starting_a_daemon(bool run_by_systemd_for_this_service) {
  if (!saved().cleaned) {
    saved().rpm_lock = current(RPM_LOCK_VARIABLE);
    saved().base_install = current(BASE_INSTALL_VARIABLE);
    saved().invocation_id = current("INVOCATION_ID").has_value();
    saved().cleaned = true;
  }
  std::vector<std::string> keep = EXTRA_KEEP;
  if (run_by_systemd_for_this_service) keep.insert(keep.end(), SYSTEMD_KEEP.begin(), SYSTEMD_KEEP.end());
  Halyard::Env::clean_env(keep);
  ::unsetenv(RPM_LOCK_VARIABLE);
  ::unsetenv(BASE_INSTALL_VARIABLE);
  // A caller's temporary directory (a user's home) is no place for a root
  // daemon's files.
  for (const char* name : {"TMP", "TEMP", "TMPDIR"}) ::unsetenv(name);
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
