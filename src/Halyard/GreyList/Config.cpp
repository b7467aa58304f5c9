/*
 * Tests and removes the greylisting switch file; a negative result from the existence test becomes
 * -1.
 */
#include "Halyard/GreyList/Config.hpp"

#include <unistd.h>

#include <cerrno>

#include "Halyard/FileUtils/Read.hpp"

namespace Halyard::GreyList::Config {

int is_enabled() {
  int e = FileUtils::exists(ENABLED_FILE);
  return e < 0 ? -1 : e;
}

// A file that is already absent counts as switched off.
bool disable() { return ::unlink(ENABLED_FILE.c_str()) == 0 || errno == ENOENT; }

}  // namespace Halyard::GreyList::Config
