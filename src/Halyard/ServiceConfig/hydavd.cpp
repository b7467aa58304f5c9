/*
 * Answers whether the daemon is needed: true unless FileUtils::exists returns exactly 1.
 */
#include "Halyard/ServiceConfig/hydavd.hpp"

#include "Halyard/FileUtils/Read.hpp"

namespace Halyard::ServiceConfig::hydavd {

bool is_needed() { return FileUtils::exists(NOT_NEEDED_FILE) != 1; }

}  // namespace Halyard::ServiceConfig::hydavd
