#include "lines/line_list.h"

#include <cstdint>

namespace mscut {

LineList::Span LineList::Store(std::string_view line) {
  auto first = reinterpret_cast<std::uintptr_t>(store_.Data());
  auto at = reinterpret_cast<std::uintptr_t>(line.data());
  if (store_.Size() != 0 && at >= first && line.size() <= store_.Size() &&
      at - first <= store_.Size() - line.size()) {
    return {at - first, line.size()};
  }
  Span span{store_.Size(), line.size()};
  store_.Append(line);
  return span;
}

void LineList::Append(std::string_view line) {
  Span span = Store(line);
  spans_.push_back(span);
}

void LineList::Replace(std::size_t i, std::string_view line) { spans_[i] = Store(line); }

void LineList::Delete(std::size_t i) {
  spans_.erase(spans_.begin() + static_cast<std::ptrdiff_t>(i));
}

void LineList::Truncate(std::size_t count) {
  if (count < spans_.size()) spans_.resize(count);
}

}  // namespace mscut
