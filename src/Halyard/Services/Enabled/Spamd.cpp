/*
 * Reports the spam daemon's switch from whether its disable file exists, as 1 or 0.
 */
#include "Halyard/Services/Enabled/Spamd.hpp"

#include "Halyard/Exception.hpp"
#include "Halyard/FileUtils/Read.hpp"

namespace Halyard::Services::Enabled::Spamd {

int is_enabled() {
  int e = FileUtils::exists(DISABLE_FILE);
  // A negative result is a negated errno, shown in the exception's text.
  if (e < 0) throw Exception::create_raw("Generic", "Cannot test \"" + DISABLE_FILE + "\": " + errno_text(-e));
  return e == 1 ? 0 : 1;
}

}  // namespace Halyard::Services::Enabled::Spamd
