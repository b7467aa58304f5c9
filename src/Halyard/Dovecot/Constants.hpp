#pragma once
// Where the mail server keeps its configuration.

#include <string>

namespace Halyard::Dovecot::Constants {

/// The enabled protocols, as one line of names ("imap pop3").
inline std::string PROTOCOLS_FILE = "/etc/halyard/dovecot/protocols";
/// The mail server's own configuration; its "protocols:" line is the fallback.
inline std::string DOVECOT_CONF_FILE = "/etc/halyard/dovecot/dovecot.conf";

}  // namespace Halyard::Dovecot::Constants
