// A block of mscut's own memory for a large array, from the C heap.
//
// Grown with realloc: the C library moves a large block by remapping its
// pages instead of copying them, and never needs twice its memory. Large
// blocks are offered large pages.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <utility>

#include "platform/machine.h"

namespace mscut {

class HeapBlock {
 public:
  HeapBlock() = default;
  HeapBlock(HeapBlock&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
  HeapBlock& operator=(HeapBlock&& other) noexcept {
    std::swap(data_, other.data_);
    return *this;
  }
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;
  ~HeapBlock() { std::free(data_); }

  char* Data() const { return data_; }

  // Makes the block `size` bytes long, keeping what it holds. False when
  // there is not enough memory; the block is then as it was.
  [[nodiscard]] bool Resize(std::size_t size) {
    void* grown = std::realloc(data_, size == 0 ? 1 : size);
    if (grown == nullptr) return false;
    data_ = static_cast<char*>(grown);
    platform::AdviseHugePages(data_, size);
    return true;
  }

 private:
  char* data_ = nullptr;
};

}  // namespace mscut
