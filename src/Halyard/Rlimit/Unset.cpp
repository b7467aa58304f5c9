#include "Halyard/Rlimit/Unset.hpp"

#include "Halyard/Rlimit.hpp"

namespace Halyard::Rlimit::Unset {

void unset_rlimits() {
  try {
    Rlimit::set_rlimit();
  } catch (...) {
    // The daemon then starts with the limits the tool had; the failures that
    // set_rlimit could name are already in the log.
  }
}

}  // namespace Halyard::Rlimit::Unset
