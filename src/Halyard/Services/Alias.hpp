#pragma once
// Built-in service words that stand for another word: the same daemon under
// the name of its package or unit (Debian's "exim4", the "mariadb" unit).
// Such a word obeys the switches and the roles of the word it stands for, so
// that no name of a daemon escapes them. (The enabled-state rules rename
// "mysqld" and "postgres" too; those are no built-in words.)

#include <string_view>

namespace Halyard::Services::Alias {

/// The word `service` stands for, or `service` itself when it is no alias.
std::string_view stands_for(std::string_view service);

}  // namespace Halyard::Services::Alias
