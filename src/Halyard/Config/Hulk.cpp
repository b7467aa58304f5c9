/*
 * Tests whether the switch file exists, turning any negative test result into -1.
 */
#include "Halyard/Config/Hulk.hpp"

#include "Halyard/FileUtils/Read.hpp"

namespace Halyard::Config::Hulk {

int is_enabled() {
  int e = FileUtils::exists(ENABLED_FILE);
  return e < 0 ? -1 : e;
}

}  // namespace Halyard::Config::Hulk
