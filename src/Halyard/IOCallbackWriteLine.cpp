/*
 * Splits written text into lines. emit() feeds a Buffer that delivers every finished line and
 * keeps the tail, and close() flushes that tail before the buffer is dropped.
 */
#include "Halyard/IOCallbackWriteLine.hpp"

#include <unistd.h>

#include "Halyard/Exception.hpp"
#include "Halyard/Term/Warning.hpp"

namespace Halyard {

IOCallbackWriteLine::Buffer::~Buffer() {
  if (text_.empty()) return;
  // The text is a child's output: shown, never obeyed.
  Term::warning("Warning: a line buffer was destroyed with undelivered text: " + text_);
}

void IOCallbackWriteLine::Buffer::add(std::string_view data) {
  text_.append(data);
  size_t start = 0;
  // Writing "ab\ncd" delivers "ab\n" and leaves "cd" pending.
  for (size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1) {
    callback_(text_.substr(start, nl + 1 - start));
  }
  text_.erase(0, start);
}

bool IOCallbackWriteLine::Buffer::clear() {
  if (!text_.empty()) {
    std::string rest;
    // Swapping first empties the buffer before the callback runs, so a throwing or re-entrant
    // callback never sees the same text again.
    rest.swap(text_);
    callback_(rest);
  }
  return true;
}

// The base callback is never used: emit() is overridden and routes everything to the buffer.
IOCallbackWriteLine::IOCallbackWriteLine(LineCallback callback)
    : IO::Callback::Write([](std::string_view) {}), buffer_(std::make_unique<Buffer>(std::move(callback))) {}

IOCallbackWriteLine::~IOCallbackWriteLine() {
  try {
    close();
  } catch (...) {
    // A throwing callback must not end the program from a destructor.
  }
}

bool IOCallbackWriteLine::clear() { return buffer_ ? buffer_->clear() : true; }

void IOCallbackWriteLine::close() {
  if (!buffer_) return;
  // Flushing before the reset leaves the Buffer empty, so its destructor has nothing to warn
  // about.
  buffer_->clear();
  buffer_.reset();
}

void IOCallbackWriteLine::emit(std::string_view data) {
  if (!buffer_)
    throw Exception::create("ProgrammingError", {{"message", "write to a closed line handle"}});
  buffer_->add(data);
}

}  // namespace Halyard
