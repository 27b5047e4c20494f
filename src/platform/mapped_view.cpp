// What a mapped view is on every system; mapping and releasing it is each
// system's own.
#include <utility>

#include "platform/platform.h"

namespace mscut::platform {

MappedView::MappedView(MappedView&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      length_(other.length_),
      handle_(std::exchange(other.handle_, -1)),
      size_(other.size_),
      written_(other.written_) {}

MappedView& MappedView::operator=(MappedView&& other) noexcept {
  if (this != &other) {
    Release();
    base_ = std::exchange(other.base_, nullptr);
    length_ = other.length_;
    handle_ = std::exchange(other.handle_, -1);
    size_ = other.size_;
    written_ = other.written_;
  }
  return *this;
}

MappedView::~MappedView() { Release(); }

}  // namespace mscut::platform
