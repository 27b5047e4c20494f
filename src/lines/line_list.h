// The ordered list of a file's lines, indexed from 0.
//
// The lines are spans into one byte store, usually the file's own bytes as
// read, so loading a file costs no allocation per line, and cutting a line
// to a prefix of itself only shortens its span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "lines/bytes.h"

namespace mscut {

class LineList {
  // Where a line lies in the store, in one word: its size in the high 24
  // bits and its begin in the low 40. The word of a line too long or too far
  // in for that holds kWide as its size and, as its begin, the line's index
  // in wide_. Half the memory of two words per line, for millions of lines.
  using Span = std::uint64_t;
  static constexpr unsigned kSizeShift = 40;
  static constexpr Span kBeginMask = (Span{1} << kSizeShift) - 1;
  static constexpr Span kWide = (Span{1} << (64 - kSizeShift)) - 1;
  struct WideSpan {
    std::size_t begin;
    std::size_t size;
  };

 public:
  LineList() = default;
  LineList(LineList&& other) noexcept;
  LineList& operator=(LineList&& other) noexcept;
  LineList(const LineList&) = delete;
  LineList& operator=(const LineList&) = delete;
  ~LineList();

  // The bytes that the lines refer to. Bytes::kSlack readable bytes follow
  // every line.
  std::string_view StoreView() const { return store_.View(); }

  std::size_t Count() const { return count_; }
  std::string_view Get(std::size_t i) const {
    const Span span = spans_[i];
    return {store_.Data() + BeginOf(span), SizeOf(span)};
  }

  void Append(std::string_view line);
  // Replaces line i. Text that lies in the store (such as a prefix of the
  // line itself) is taken by reference, other text is copied into the store.
  void Replace(std::size_t i, std::string_view line);
  // Removes line i; the lines after it move up by one.
  void Delete(std::size_t i);

  // Takes over the bytes that the spans added through an Appender refer to.
  void AdoptStore(Bytes store) { store_ = std::move(store); }

  // Adds lines by their place in the store, which may still be filling. It
  // keeps the list's ends in locals, so that a loop adding millions of
  // lines does not go through memory for each one; the list is up to date
  // when the appender goes away.
  class Appender {
   public:
    explicit Appender(LineList& list)
        : list_(list), spans_(list.spans_), count_(list.count_), capacity_(list.capacity_) {}
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;
    ~Appender() { list_.count_ = count_; }

    // Makes room for n more lines.
    void Room(std::size_t n) {
      if (capacity_ - count_ >= n) return;
      list_.count_ = count_;
      list_.Grow(n);
      spans_ = list_.spans_;
      capacity_ = list_.capacity_;
    }
    // Writes a line at the end, and keeps it only when `counts`.
    void Put(std::size_t begin, std::size_t size, bool counts) {
      spans_[count_] = list_.Pack(begin, size);
      count_ += counts;
    }

   private:
    LineList& list_;
    Span* spans_;
    std::size_t count_;
    std::size_t capacity_;
  };

  // Keeps, in order, the lines for which keep(data, size, kept) is true, each
  // cut to its first `kept` bytes, in one pass that closes the gaps as it
  // goes. keep() may read Bytes::kSlack bytes past a line.
  template <typename Keep>
  void Compact(Keep keep) {
    Span* const spans = spans_;
    const char* const base = store_.Data();
    const std::size_t count = count_;
    std::size_t kept_count = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const Span span = spans[i];
      std::size_t kept = 0;
      const bool keeps = keep(base + BeginOf(span), SizeOf(span), kept);
      // Written whether kept or not, so that the loop does not branch on it:
      // a line that is not kept is written over by the next one.
      spans[kept_count] = Cut(span, kept);
      kept_count += keeps;
    }
    count_ = kept_count;
  }

  // Calls line(data, size) for each line in order.
  template <typename Line>
  void ForEach(Line line) const {
    const Span* const spans = spans_;
    const char* const base = store_.Data();
    const std::size_t count = count_;
    for (std::size_t i = 0; i < count; ++i) line(base + BeginOf(spans[i]), SizeOf(spans[i]));
  }

 private:
  Span Pack(std::size_t begin, std::size_t size) {
    if (size < kWide && begin <= kBeginMask) return (Span{size} << kSizeShift) | begin;
    return PackWide(begin, size);
  }
  Span PackWide(std::size_t begin, std::size_t size);
  std::size_t BeginOf(Span span) const {
    return (span >> kSizeShift) != kWide ? static_cast<std::size_t>(span & kBeginMask)
                                         : wide_[span & kBeginMask].begin;
  }
  std::size_t SizeOf(Span span) const {
    return (span >> kSizeShift) != kWide ? static_cast<std::size_t>(span >> kSizeShift)
                                         : wide_[span & kBeginMask].size;
  }
  // The line cut to its first `size` bytes.
  Span Cut(Span span, std::size_t size) {
    if ((span >> kSizeShift) != kWide) return (Span{size} << kSizeShift) | (span & kBeginMask);
    wide_[span & kBeginMask].size = size;
    return span;
  }

  Span Store(std::string_view line);
  // Makes room for more spans. Grown with realloc: a large array is moved by
  // remapping its pages, not copied, and never needs twice its memory.
  void Grow(std::size_t n);

  Bytes store_;
  std::vector<WideSpan> wide_;
  Span* spans_ = nullptr;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace mscut
