#pragma once
// Built-in service words that stand for another word: the same daemon under
// the name of its package or unit (Debian's "exim4", the "mariadb" unit).
// Such a word obeys the markers, switches and roles of the word it stands
// for, and its own markers as well. It does not work the other way: the word
// does not read its aliases' markers. Other words that drive a daemon shared
// with another word are no aliases and keep marker lists of their own:
// "dovecot" beside "imap" and "pop" (which follow the protocol list),
// "named" beside "bind", "syslogd" beside "rsyslogd". (The enabled-state
// rules rename "mysqld" and "postgres" too; those are no built-in words.)

#include <string_view>

namespace Halyard::Services::Alias {

/// The word `service` stands for, or `service` itself when it is no alias.
std::string_view stands_for(std::string_view service);

}  // namespace Halyard::Services::Alias
