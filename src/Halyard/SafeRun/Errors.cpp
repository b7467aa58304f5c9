/*
 * Runs a command through Halyard::SafeRun::Simple in one of three output modes (stderr merged into
 * the captured text, stderr discarded, or stdout discarded), each as the raw text or split into
 * lines.
 */
#include "Halyard/SafeRun/Errors.hpp"

namespace Halyard::SafeRun::Errors {
namespace {
// An absent text gives no lines; the last piece is kept even without a final newline, then
// trailing empty entries are dropped, so "a\n\nb\n\n" gives {"a", "", "b"}.
std::vector<std::string> lines(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  size_t start = 0;
  for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text->substr(start, nl - start));
  if (start < text->size()) out.push_back(text->substr(start));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}
}  // namespace

std::optional<std::string> saferunallerrors(const std::vector<std::string>& c) { return Simple::run(Simple::MERGE_STDERR, c); }
std::optional<std::string> saferunnoerror(const std::vector<std::string>& c) { return Simple::run(Simple::NULL_STDERR, c); }
std::optional<std::string> saferunonlyerrors(const std::vector<std::string>& c) { return Simple::run(Simple::NULL_STDOUT, c); }
std::vector<std::string> saferunallerrors_lines(const std::vector<std::string>& c) { return lines(saferunallerrors(c)); }
std::vector<std::string> saferunnoerror_lines(const std::vector<std::string>& c) { return lines(saferunnoerror(c)); }
std::vector<std::string> saferunonlyerrors_lines(const std::vector<std::string>& c) { return lines(saferunonlyerrors(c)); }

}  // namespace Halyard::SafeRun::Errors
