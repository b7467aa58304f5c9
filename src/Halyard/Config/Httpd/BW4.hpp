#pragma once
// Whether the BW4 web-server stack is installed.

#include <string>

namespace Halyard::Config::Httpd::BW4 {

/// Written by the stack's installation.
inline std::string FLAG_FILE = "/etc/halyard/httpd/bw4_installed";

/// Tests the flag file once per process. A flag that cannot be tested for a
/// reason other than its absence gives a warning and counts as present (not
/// knowing must not make the web server "not installed"); it never fails the
/// caller.
bool is_bw4();
/// Forgets the remembered answer.
void _reset_cache();

}  // namespace Halyard::Config::Httpd::BW4
