#include "lines/bytes.h"

#include <algorithm>
#include <cstring>

namespace mscut {

void Bytes::Append(std::string_view text) {
  if (text.size() > capacity_ - size_) {
    std::size_t capacity = std::max({capacity_ * 2, size_ + text.size(), std::size_t{64}});
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  if (!text.empty()) std::memcpy(data_.get() + size_, text.data(), text.size());
  size_ += text.size();
}

}  // namespace mscut
