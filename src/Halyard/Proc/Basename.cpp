/*
 * Cuts a command word at its first white space and reduces an absolute path to its last non-empty
 * component.
 */
#include "Halyard/Proc/Basename.hpp"

namespace Halyard::Proc::Basename {
namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::string getbasename(std::string_view word) {
  size_t end = 0;
  while (end < word.size() && !is_space(word[end])) ++end;
  word = word.substr(0, end);
  if (word.empty() || word[0] != '/') return std::string(word);
  while (word.size() > 1 && word.back() == '/') word.remove_suffix(1);
  size_t slash = word.rfind('/');
  std::string_view last = word.substr(slash + 1);
  // "/" alone has no non-empty component.
  return std::string(last);
}

}  // namespace Halyard::Proc::Basename
