#include "Halyard/Config/Hulk.hpp"

#include "Halyard/FileUtils/Read.hpp"

namespace Halyard::Config::Hulk {

int is_enabled() { return FileUtils::exists(ENABLED_FILE) == 1 ? 1 : 0; }

}  // namespace Halyard::Config::Hulk
