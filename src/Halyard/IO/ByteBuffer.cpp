/*
 * Implements a malloc-owned buffer that grows by doubling through realloc and frees its block on
 * destruction; a move hands the block over and leaves the source empty.
 */
#include "Halyard/IO/ByteBuffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace Halyard::IO {
namespace {
constexpr size_t kMinCapacity = 256 * 1024;
constexpr size_t kHugePage = 2 * 1024 * 1024;
}  // namespace

void advise_huge_pages(void* data, size_t size) {
  if (size < 2 * kHugePage) return;
  // The start rounds up and the end rounds down to 2 MiB boundaries, so a 4 MiB block at 0x1000
  // advises only 0x200000 to 0x400000.
  auto start = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHugePage - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

ByteBuffer::ByteBuffer(ByteBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& o) noexcept {
  if (this != &o) {
    std::free(data_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

char* ByteBuffer::prepare(size_t n) {
  if (capacity_ - size_ >= n) return data_ + size_;
  // Doubling from 256 KiB: an empty buffer asked for 300 KiB gets 512 KiB.
  size_t want = capacity_ ? capacity_ : kMinCapacity;
  while (want - size_ < n) want *= 2;
  void* grown = std::realloc(data_, want);
  if (!grown) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = want;
  advise_huge_pages(data_, capacity_);
  return data_ + size_;
}

void ByteBuffer::append(std::string_view text) {
  // Empty text returns early, so memcpy is never handed the null block of a buffer that never
  // grew.
  if (text.empty()) return;
  std::memcpy(prepare(text.size()), text.data(), text.size());
  size_ += text.size();
}

}  // namespace Halyard::IO
