#pragma once
// The table of exception kinds: name, parent and message template.

#include <string_view>

namespace Halyard::ExceptionKinds {

struct Kind {
  std::string_view name;      // relative to Halyard::Exception; "" is the root
  std::string_view parent;    // "" for the root's children
  std::string_view message;   // {param} placeholders
};

/// Every kind the system raises; nullptr when unknown.
const Kind* find(std::string_view name);

}  // namespace Halyard::ExceptionKinds
