#pragma once
// A write-only handle whose data goes to a callback instead of a descriptor.
// fd() answers -1, which tells the command runner to copy a child's output
// into it as it arrives rather than hand it to the child.

#include <cstdarg>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Halyard::IO::Callback {

class Write {
 public:
  using Callback = std::function<void(std::string_view)>;

  explicit Write(Callback callback) : callback_(std::move(callback)) {}
  virtual ~Write() = default;
  Write(const Write&) = delete;
  Write& operator=(const Write&) = delete;

  /// Always -1: there is no descriptor behind this handle.
  int fd() const { return -1; }

  /// The arguments concatenated, handed to the callback in one call.
  template <typename... Parts>
  bool print(const Parts&... parts) {
    std::string text;
    (text.append(std::string_view(parts)), ...);
    emit(text);
    return true;
  }
  /// printf-style formatting, then one callback call.
  bool printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  /// Hands a slice of `data` to the callback and answers its length.
  /// `length` (default: to the end) must not be negative and is cut to the data
  /// available; `offset` counts from the end when negative and must lie within
  /// the data. Bad values throw InvalidArgument.
  long write(std::string_view data, std::optional<long> length = std::nullopt, long offset = 0);

 protected:
  /// Passes data on; subclasses may buffer it.
  virtual void emit(std::string_view data) { callback_(data); }

 private:
  Callback callback_;
};

}  // namespace Halyard::IO::Callback
