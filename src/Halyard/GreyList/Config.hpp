#pragma once
// State of the greylisting daemon (hygreylistd): it runs when its switch
// file exists.

#include <string>

namespace Halyard::GreyList::Config {

inline std::string ENABLED_FILE = "/etc/halyard/hygreylistd/enabled";

/// 1 when the switch file is present, 0 when it is absent, -1 when the path
/// cannot be tested (a running daemon is then left alone).
int is_enabled();
/// Switches greylisting off by removing the switch file; true when it is
/// gone afterwards.
bool disable();

}  // namespace Halyard::GreyList::Config
