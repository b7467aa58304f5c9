#pragma once
// A write handle that hands its data to a callback one complete line at a
// time (each line with its "\n"); a trailing partial line is delivered when
// the handle is cleared, closed or destroyed. The command runner uses it to
// pass a child's output to a logger line by line.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Halyard/IO/Callback/Write.hpp"

namespace Halyard {

class IOCallbackWriteLine : public IO::Callback::Write {
 public:
  using LineCallback = std::function<void(const std::string&)>;

  /// Collects written bytes and cuts them into lines.
  class Buffer {
   public:
    explicit Buffer(LineCallback callback) : callback_(std::move(callback)) {}
    /// Warns on standard error about text that was never delivered.
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    /// Appends, then delivers every complete line.
    void add(std::string_view data);
    /// Delivers the partial line, if any, and empties the buffer.
    bool clear();
    const std::string& pending() const { return text_; }

   private:
    LineCallback callback_;
    std::string text_;
  };

  explicit IOCallbackWriteLine(LineCallback callback);
  /// Closes: a partial line is delivered exactly once.
  ~IOCallbackWriteLine() override;

  /// Delivers any partial line; true.
  bool clear();
  /// clear(), then detaches the buffer; later writes throw ProgrammingError.
  void close();

 protected:
  void emit(std::string_view data) override;

 private:
  std::unique_ptr<Buffer> buffer_;
};

}  // namespace Halyard
