/*
 * Maps a service word to the word it stands for by scanning a fixed two-entry table; any other
 * word comes back unchanged.
 */
#include "Halyard/Services/Alias.hpp"

#include <array>
#include <utility>

namespace Halyard::Services::Alias {

std::string_view stands_for(std::string_view service) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> aliases{{
      {"exim4", "exim"},
      {"mariadb", "mysql"},
  }};
  for (const auto& [alias, word] : aliases)
    if (alias == service) return word;
  return service;
}

}  // namespace Halyard::Services::Alias
