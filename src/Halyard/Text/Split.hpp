#pragma once
// Splitting program output, /proc files and caches into their fields.

#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Text {

/// The fields of `text` between `sep` characters. A separator that ends the
/// text starts no field of its own (a last newline, a last NUL of a
/// command line); empty fields inside the text are kept.
inline std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    fields.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

}  // namespace Halyard::Text
