/*
 * Allocates the store together with its zeroed slack and hands it from owner to owner, a
 * moved-from object reporting size 0.
 */
#include "lines/bytes.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "common/error.h"

namespace mscut {

Bytes::Bytes(std::size_t size) : size_(size) {
  // Comparing against SIZE_MAX - kSlack first keeps size + kSlack from wrapping to a small number.
  if (size > SIZE_MAX - kSlack || !own_.Resize(size + kSlack)) Raise(kEOutOfMemory);
  std::memset(own_.Data() + size, 0, kSlack);
}

Bytes::Bytes(Bytes&& other) noexcept
    : own_(std::move(other.own_)), size_(std::exchange(other.size_, 0)) {}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    own_ = std::move(other.own_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace mscut
