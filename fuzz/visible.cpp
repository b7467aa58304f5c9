// Text made safe for the terminal: nothing a terminal would act on survives,
// and text without controls passes unchanged.
#include <cstdint>

#include "Halyard/Term/Visible.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string text = Halyard::Term::visible(in);
  fuzz::require(!fuzz::has_control(text, "\t\n\r"), "control character in visible()", text);
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\r') fuzz::require(i + 1 < text.size() && text[i + 1] == '\n', "lone CR in visible()", text);

  const std::string line = Halyard::Term::visible_line(in);
  fuzz::require(!fuzz::has_control(line, "\t"), "control character in visible_line()", line);

  if (!fuzz::has_control(in, "\t")) fuzz::require(line == in && text == in, "plain text changed", in);
  return 0;
}
