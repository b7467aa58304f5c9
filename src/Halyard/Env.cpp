/*
 * Filters this process's environment against the space-separated allow-list PERMITTED_VARIABLES.
 * permitted_environment copies the matching entries for a child. clean_env unsets the rest except
 * for the names in `keep`. set_safe_path overwrites PATH.
 */
#include "Halyard/Env.hpp"

#include <stdlib.h>

extern char** environ;

namespace Halyard::Env {

bool is_permitted(std::string_view name) {
  // Splits at each space; a doubled space yields an empty word, which is skipped so an empty name
  // never matches.
  std::string_view list = PERMITTED_VARIABLES;
  while (!list.empty()) {
    size_t sp = list.find(' ');
    std::string_view word = list.substr(0, sp);
    if (!word.empty() && word == name) return true;
    if (sp == std::string_view::npos) break;
    list.remove_prefix(sp + 1);
  }
  return false;
}

std::vector<std::string> permitted_environment() {
  std::vector<std::string> out;
  // An entry without '=' has no name to check and is left out.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string_view::npos && is_permitted(entry.substr(0, eq))) out.emplace_back(entry);
  }
  return out;
}

void cleanse_environment() { clean_env({}); }

void clean_env(const std::vector<std::string>& keep) {
  // Names are collected first and unset afterwards, because unsetenv rearranges environ while it
  // is being walked and could skip entries.
  std::vector<std::string> drop;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    size_t eq = entry.find('=');
    // With no '=', eq is npos and the whole entry is taken as the name.
    std::string_view name = entry.substr(0, eq);
    bool kept = false;
    for (const auto& k : keep) kept = kept || k == name;
    if (!kept && !is_permitted(name)) drop.emplace_back(name);
  }
  for (const auto& name : drop) ::unsetenv(name.c_str());
}

// The overwrite flag 1 replaces any PATH already set.
void set_safe_path() { ::setenv("PATH", SAFE_PATH.c_str(), 1); }

}  // namespace Halyard::Env
