// The ordered list of a file's lines, indexed from 0.
//
// The lines are spans into one byte store, the file's own bytes as read, so
// loading a file costs no allocation per line, and cutting a line to a
// prefix of itself only shortens its span. The spans lie in parts, one
// stretch of the file each, so that threads can fill and filter their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "lines/bytes.h"
#include "lines/heap_block.h"

namespace mscut {

class LineList {
 public:
  // A stretch of the list's lines. Where a line lies, in one word: its size
  // in the high 24 bits and its begin in the store in the low 40. A line
  // too long or too far in for that, or outside the store, holds kWide as
  // its size and, as its begin, its index among the part's wide lines.
  // Half the memory of two words per line, for millions of lines.
  class Part {
    using Span = std::uint64_t;
    static constexpr unsigned kSizeShift = 40;
    static constexpr Span kBeginMask = (Span{1} << kSizeShift) - 1;
    static constexpr Span kWide = (Span{1} << (64 - kSizeShift)) - 1;

   public:
    std::size_t Count() const { return count_; }
    std::string_view Get(const char* base, std::size_t i) const {
      const Span span = Spans()[i];
      if ((span >> kSizeShift) == kWide) return wide_[span & kBeginMask];
      return {base + (span & kBeginMask), static_cast<std::size_t>(span >> kSizeShift)};
    }

    // Adds lines by their place in the store. It keeps the part's end in
    // locals, so that a loop adding millions of lines does not go through
    // memory for each one; the part is up to date when the appender goes.
    class Appender {
     public:
      Appender(Part& part, const char* base)
          : part_(part), base_(base), spans_(part.Spans()), count_(part.count_) {}
      Appender(const Appender&) = delete;
      Appender& operator=(const Appender&) = delete;
      ~Appender() { part_.count_ = count_; }

      // Makes room for n more lines.
      void Room(std::size_t n) {
        if (part_.capacity_ - count_ >= n) return;
        part_.count_ = count_;
        part_.Grow(n);
        spans_ = part_.Spans();
      }
      // Writes a line at the end, and keeps it only when `counts`.
      void Put(std::size_t begin, std::size_t size, bool counts) {
        spans_[count_] = size < kWide && begin <= kBeginMask ? (Span{size} << kSizeShift) | begin
                                                             : part_.Wide({base_ + begin, size});
        count_ += counts;
      }

     private:
      Part& part_;
      const char* const base_;
      Span* spans_;
      std::size_t count_;
    };

    // Gives back the room past the last line, which the part keeps for more.
    void Fit();

    // Keeps, in order, the lines for which keep(data, size, kept) is true,
    // each cut to its first `kept` bytes, in one pass that closes the gaps
    // as it goes. keep() may read Bytes::kSlack bytes past a line.
    template <typename Keep>
    void Compact(const char* base, Keep keep) {
      Span* const spans = Spans();
      const std::size_t count = count_;
      std::size_t kept_count = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const Span span = spans[i];
        std::size_t kept = 0;
        bool keeps = false;
        if ((span >> kSizeShift) != kWide) {
          keeps =
              keep(base + (span & kBeginMask), static_cast<std::size_t>(span >> kSizeShift), kept);
          // Written whether kept or not, so that the loop does not branch
          // on it: a line that is not kept is written over by the next one.
          spans[kept_count] = (Span{kept} << kSizeShift) | (span & kBeginMask);
        } else {
          std::string_view& wide = wide_[span & kBeginMask];
          keeps = keep(wide.data(), wide.size(), kept);
          wide = wide.substr(0, kept);
          spans[kept_count] = span;
        }
        kept_count += keeps;
      }
      count_ = kept_count;
    }

    // Calls line(data, size) for each line in order.
    template <typename Line>
    void ForEach(const char* base, Line line) const {
      const Span* const spans = Spans();
      const std::size_t count = count_;
      for (std::size_t i = 0; i < count; ++i) {
        const Span span = spans[i];
        if ((span >> kSizeShift) != kWide) {
          line(base + (span & kBeginMask), static_cast<std::size_t>(span >> kSizeShift));
        } else {
          line(wide_[span & kBeginMask].data(), wide_[span & kBeginMask].size());
        }
      }
    }

   private:
    friend class LineList;

    Span* Spans() const { return reinterpret_cast<Span*>(spans_.Data()); }
    Span Wide(std::string_view line) {
      wide_.push_back(line);
      return (kWide << kSizeShift) | (wide_.size() - 1);
    }
    // Makes room for n more spans. Raises EOutOfMemory when it cannot.
    void Grow(std::size_t n);

    HeapBlock spans_;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
    std::vector<std::string_view> wide_;
  };

  LineList() = default;
  // The lines of the store that the parts refer to.
  LineList(Bytes store, std::vector<Part> parts)
      : store_(std::move(store)), parts_(std::move(parts)) {}

  std::size_t Count() const;
  std::string_view Get(std::size_t i) const;
  // Adds a line at the end; the list keeps its own copy of the text.
  void Append(std::string_view line);
  // Replaces line i. A prefix of the line itself is taken by reference,
  // other text is copied.
  void Replace(std::size_t i, std::string_view line);
  // Removes line i; the lines after it move up by one.
  void Delete(std::size_t i);

  // Where the parts' lines lie.
  const char* Base() const { return store_.Data(); }
  std::vector<Part>& Parts() { return parts_; }
  const std::vector<Part>& Parts() const { return parts_; }

 private:
  // Which part holds line i, and i's index in it.
  std::pair<std::size_t, std::size_t> Find(std::size_t i) const;
  // A copy of the text, followed by slack, that stays where it is.
  std::string_view Keep(std::string_view text);

  Bytes store_;
  std::vector<Part> parts_;
  std::vector<std::unique_ptr<char[]>> own_;  // the text of lines copied in
};

}  // namespace mscut
