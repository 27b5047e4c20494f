#include "lines/line_list.h"

#include "platform/process.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace mscut {

LineList::LineList(LineList&& other) noexcept
    : store_(std::move(other.store_)),
      wide_(std::move(other.wide_)),
      spans_(std::exchange(other.spans_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

LineList& LineList::operator=(LineList&& other) noexcept {
  if (this != &other) {
    platform::FreeLarge(spans_, capacity_ * sizeof(Span));
    store_ = std::move(other.store_);
    wide_ = std::move(other.wide_);
    spans_ = std::exchange(other.spans_, nullptr);
    count_ = std::exchange(other.count_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

LineList::~LineList() { platform::FreeLarge(spans_, capacity_ * sizeof(Span)); }

void LineList::Grow(std::size_t n) {
  if (n > SIZE_MAX / sizeof(Span) - count_) throw std::bad_alloc();
  std::size_t capacity = std::max({capacity_ * 2, count_ + n, std::size_t{1024}});
  if (capacity > SIZE_MAX / sizeof(Span)) throw std::bad_alloc();
  void* grown = spans_ == nullptr ? platform::AllocateLarge(capacity * sizeof(Span))
                                  : platform::ResizeLarge(spans_, capacity_ * sizeof(Span),
                                                          capacity * sizeof(Span));
  if (grown == nullptr) throw std::bad_alloc();
  spans_ = static_cast<Span*>(grown);
  capacity_ = capacity;
}

LineList::Span LineList::PackWide(std::size_t begin, std::size_t size) {
  wide_.push_back({begin, size});
  return (kWide << kSizeShift) | (wide_.size() - 1);
}

LineList::Span LineList::Store(std::string_view line) {
  auto first = reinterpret_cast<std::uintptr_t>(store_.Data());
  auto at = reinterpret_cast<std::uintptr_t>(line.data());
  if (store_.Size() != 0 && at >= first && line.size() <= store_.Size() &&
      at - first <= store_.Size() - line.size()) {
    return Pack(at - first, line.size());
  }
  std::size_t begin = store_.Size();
  store_.Append(line);
  return Pack(begin, line.size());
}

void LineList::Append(std::string_view line) {
  if (count_ == capacity_) Grow(1);
  spans_[count_++] = Store(line);
}

void LineList::Replace(std::size_t i, std::string_view line) { spans_[i] = Store(line); }

void LineList::Delete(std::size_t i) {
  std::memmove(spans_ + i, spans_ + i + 1, (count_ - i - 1) * sizeof(Span));
  --count_;
}

}  // namespace mscut
