#pragma once
// A growable byte buffer for captured child output.
//
// It grows with realloc, which moves large blocks by remapping pages instead
// of copying them, and asks for huge pages on large blocks: capturing a
// gigabyte then touches each byte of memory about once, where a std::string
// that doubles copies everything again at every step.

#include <cstddef>
#include <string>
#include <string_view>

namespace Halyard::IO {

/// Asks for huge pages on the whole 2 MiB pages of a large block that is yet
/// to be written (a hint only: fewer page faults as it fills).
void advise_huge_pages(void* data, size_t size);

class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::string_view text) { append(text); }
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& o) noexcept;
  ByteBuffer& operator=(ByteBuffer&& o) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  /// Room for at least `n` more bytes; answers where they go. Throws
  /// std::bad_alloc when memory runs out.
  char* prepare(size_t n);
  /// Counts `n` bytes written after prepare() as part of the data.
  void commit(size_t n) { size_ += n; }
  void append(std::string_view text);
  void clear() { size_ = 0; }

  std::string_view view() const { return {data_ ? data_ : "", size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string str() const { return std::string(view()); }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace Halyard::IO
