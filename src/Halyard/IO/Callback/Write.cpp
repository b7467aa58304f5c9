/*
 * Formats or slices text and passes the result to emit() in one call, so subclasses see each write
 * whole.
 */
#include "Halyard/IO/Callback/Write.hpp"

#include <cstdio>

#include "Halyard/Exception.hpp"

namespace Halyard::IO::Callback {

bool Write::printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list copy;
  // The first vsnprintf consumes its list, so it measures on a copy and the real pass uses ap.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) {
    va_end(ap);
    return false;
  }
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, ap);
  va_end(ap);
  text.resize(static_cast<size_t>(n));
  emit(text);
  return true;
}

long Write::write(std::string_view data, std::optional<long> length, long offset) {
  const long size = static_cast<long>(data.size());
  if (length && *length < 0)
    throw Exception::create("InvalidArgument", {{"message", "negative length " + std::to_string(*length)}});
  if (offset < 0) offset += size;
  if (offset < 0 || offset > size)
    throw Exception::create("InvalidArgument", {{"message", "offset outside the data"}});
  // With 10 bytes, offset -3 becomes 7 and a length of 5 is cut to 3.
  long len = length ? std::min(*length, size - offset) : size - offset;
  emit(data.substr(static_cast<size_t>(offset), static_cast<size_t>(len)));
  return len;
}

}  // namespace Halyard::IO::Callback
