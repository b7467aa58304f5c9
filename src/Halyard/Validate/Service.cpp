/*
 * Accepts ASCII letters, digits, "_", "-", "." and "@", checking the first character separately so
 * it is never "-", "." or "@".
 */
#include "Halyard/Validate/Service.hpp"

namespace Halyard::Validate::Service {

bool is_valid(std::string_view name) {
  if (name.empty()) return false;
  const char first = name.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9') ||
        first == '_'))
    return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == '@';
    if (!ok) return false;
  }
  return true;
}

}  // namespace Halyard::Validate::Service
