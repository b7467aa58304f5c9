#include "Halyard/Validate/Service.hpp"

namespace Halyard::Validate::Service {

bool is_valid(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == '@';
    if (!ok) return false;
  }
  return true;
}

}  // namespace Halyard::Validate::Service
