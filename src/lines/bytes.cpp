#include "lines/bytes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "platform/process.h"

namespace mscut {

Bytes::Bytes(std::size_t size) {
  Reserve(size);
  size_ = size;
}

Bytes::Bytes(platform::MappedView view, std::size_t size)
    : data_(view.Data()), size_(size), capacity_(size), view_(std::move(view)) {}

Bytes::Bytes(Bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      view_(std::move(other.view_)) {}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    Free();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    view_ = std::move(other.view_);
  }
  return *this;
}

Bytes::~Bytes() { Free(); }

void Bytes::Free() {
  if (view_.Mapped()) {
    view_ = platform::MappedView();
  } else if (data_ != nullptr) {
    platform::FreeLarge(data_, capacity_ + kSlack);
  }
  data_ = nullptr;
}

void Bytes::Reserve(std::size_t capacity) {
  if (capacity > SIZE_MAX - kSlack) throw std::bad_alloc();
  void* grown = nullptr;
  if (view_.Mapped()) {
    // A mapped file cannot grow in place: its bytes move to memory of their own.
    grown = platform::AllocateLarge(capacity + kSlack);
    if (grown == nullptr) throw std::bad_alloc();
    std::memcpy(grown, view_.Data(), size_);
    view_ = platform::MappedView();
  } else {
    grown = data_ == nullptr ? platform::AllocateLarge(capacity + kSlack)
                             : platform::ResizeLarge(data_, capacity_ + kSlack, capacity + kSlack);
    if (grown == nullptr) throw std::bad_alloc();
  }
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
  std::memset(data_ + capacity_, 0, kSlack);
}

void Bytes::Append(std::string_view text) {
  // Even an empty line needs a store to point into, with its slack.
  if (data_ == nullptr || text.size() > capacity_ - size_)
    Reserve(std::max({capacity_ * 2, size_ + text.size(), std::size_t{64}}));
  if (!text.empty()) std::memcpy(data_ + size_, text.data(), text.size());
  size_ += text.size();
}

}  // namespace mscut
