#include "Halyard/Rlimit/Unset.hpp"

#include "Halyard/Rlimit.hpp"
#include "Halyard/Rlimit/Boot.hpp"

namespace Halyard::Rlimit::Unset {

void unset_rlimits() {
  try {
    Rlimit::set_rlimit();
  } catch (...) {
    // The daemon then starts with the limits the tool had; the failures that
    // set_rlimit could name are already in the log.
  }
  // A caller's low open-files or processes limit must not reach the daemon.
  Boot::raise_to_boot_limits(true);
}

}  // namespace Halyard::Rlimit::Unset
