/*
 * Edits a list whose lines are packed words spread over parts. A line is found by walking the
 * parts' counts, then its word is changed in place. Text from elsewhere is first copied by Keep()
 * into a block that own_ holds, so views of it outlast later edits; replacing or deleting a line
 * frees no text.
 */
#include "lines/line_list.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/error.h"

namespace mscut {

void LineList::Part::Grow(std::size_t n) {
  // Doubling keeps moves rare: a full part of 1024 asked for one more gets 2048.
  const std::size_t capacity = std::max({capacity_ * 2, count_ + n, std::size_t{1024}});
  if (capacity > SIZE_MAX / sizeof(Span) || !spans_.Resize(capacity * sizeof(Span)))
    Raise(kEOutOfMemory);
  capacity_ = capacity;
}

void LineList::Part::Fit() {
  // Smaller in place: the C library shortens a large block without a copy.
  if (count_ < capacity_ && spans_.Resize(count_ * sizeof(Span))) capacity_ = count_;
}

std::size_t LineList::Count() const {
  std::size_t count = 0;
  for (const Part& part : parts_) count += part.Count();
  return count;
}

std::pair<std::size_t, std::size_t> LineList::Find(std::size_t i) const {
  // `i` must be below Count(). With parts of 3, 0 and 5 lines, i = 4 gives part 2, index 1.
  std::size_t part = 0;
  while (i >= parts_[part].Count()) i -= parts_[part++].Count();
  return {part, i};
}

std::string_view LineList::Get(std::size_t i) const {
  auto [part, at] = Find(i);
  return parts_[part].Get(Base(), at);
}

std::string_view LineList::Keep(std::string_view text) {
  auto copy = std::make_unique<char[]>(text.size() + Bytes::kSlack);
  std::memcpy(copy.get(), text.data(), text.size());
  own_.push_back(std::move(copy));
  return {own_.back().get(), text.size()};
}

void LineList::Append(std::string_view line) {
  if (parts_.empty()) parts_.emplace_back();
  Part& part = parts_.back();
  if (part.count_ == part.capacity_) part.Grow(1);
  part.Spans()[part.count_++] = part.Wide(Keep(line));
}

void LineList::Replace(std::size_t i, std::string_view line) {
  auto [k, at] = Find(i);
  Part* part = &parts_[k];
  const std::string_view old = part->Get(Base(), at);
  // A prefix is known by its address, not its content: equal text lying elsewhere is copied.
  const bool prefix = line.data() == old.data() && line.size() <= old.size();
  Part::Span& span = part->Spans()[at];
  if (prefix && (span >> Part::kSizeShift) != Part::kWide) {
    span = (Part::Span{line.size()} << Part::kSizeShift) | (span & Part::kBeginMask);
  } else if (prefix) {
    // The word holds only an index here, so the view it leads to is shortened instead.
    part->wide_[span & Part::kBeginMask] = line;
  } else {
    span = part->Wide(Keep(line));
  }
}

void LineList::Delete(std::size_t i) {
  auto [k, at] = Find(i);
  Part* part = &parts_[k];
  Part::Span* spans = part->Spans();
  std::memmove(spans + at, spans + at + 1, (part->count_ - at - 1) * sizeof(Part::Span));
  --part->count_;
}

}  // namespace mscut
