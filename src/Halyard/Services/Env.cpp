#include "Halyard/Services/Env.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "Halyard/Env.hpp"
#include "Halyard/Exception.hpp"
#include "Halyard/Timezones.hpp"

namespace Halyard::Services::Env {

void setup_env_for_starting_a_daemon() {
  Halyard::Env::clean_env(EXTRA_KEEP);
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
