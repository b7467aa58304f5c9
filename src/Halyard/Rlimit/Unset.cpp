#include "Halyard/Rlimit/Unset.hpp"

namespace Halyard::Rlimit::Unset {

void unset_rlimits() {}

}  // namespace Halyard::Rlimit::Unset
