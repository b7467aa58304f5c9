#pragma once
// The service definitions built into the program: the daemons a hosting
// server runs, in the same JSON form as the site's definitions. Their texts
// come from the repository's definitions/ directory and are compiled in, so
// nothing of the installed tool can be swapped to change how a daemon is
// judged or stopped. A site definition of the same class replaces one whole.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::ServiceManager::Builtin {

struct Definition {
  std::string_view word;  ///< the service word ("exim")
  std::string_view text;  ///< the JSON object
};

/// Every built-in definition, sorted by service word.
std::span<const Definition> definitions();

/// The built-in definition whose word gives the class `class_name`
/// ("Halyard::ServiceManager::Services::Exim"); nullptr when there is none.
const Definition* for_class(std::string_view class_name);

/// The service words that have a built-in definition, sorted.
std::vector<std::string> service_words();

}  // namespace Halyard::ServiceManager::Builtin
