/*
 * Looks up the compiled-in definitions: for_class scans them for the first word whose derived
 * class name matches, and service_words copies every word out in table order.
 */
#include "Halyard/ServiceManager/Builtin.hpp"

#include "Halyard/ServiceManager.hpp"

namespace Halyard::ServiceManager::Builtin {

const Definition* for_class(std::string_view class_name) {
  for (const auto& d : definitions())
    if (class_name_for(d.word) == class_name) return &d;
  return nullptr;
}

std::vector<std::string> service_words() {
  std::vector<std::string> words;
  for (const auto& d : definitions()) words.emplace_back(d.word);
  return words;
}

}  // namespace Halyard::ServiceManager::Builtin
