// The ordered list of a file's lines, indexed from 0.
//
// The lines are spans into one byte store, usually the file's own bytes as
// read, so loading a file costs no allocation per line, and cutting a line
// to a prefix of itself only shortens its span.
#pragma once

#include <cstddef>
#include <string_view>

#include "lines/bytes.h"

namespace mscut {

class LineList {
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
    return {store_.Data() + spans_[i].begin, spans_[i].size};
  }

  void Append(std::string_view line);
  // Takes over the bytes that spans added with AppendSpan refer to.
  void AdoptStore(Bytes store) { store_ = std::move(store); }
  // Makes room for n more lines; then Put adds one of them by its place in
  // the store, which may still be filling, and keeps it only when `counts`.
  void Room(std::size_t n) {
    if (capacity_ - count_ < n) Grow(n);
  }
  void Put(std::size_t begin, std::size_t size, bool counts) {
    spans_[count_] = {begin, size};
    count_ += counts;
  }

  // Replaces line i. Text that lies in the store (such as a prefix of the
  // line itself) is taken by reference, other text is copied into the store.
  void Replace(std::size_t i, std::string_view line);
  // Replaces line i by its own first `size` bytes.
  void Cut(std::size_t i, std::size_t size) { spans_[i].size = size; }
  // Moves line `from` to place `to`, overwriting it.
  void Move(std::size_t from, std::size_t to) { spans_[to] = spans_[from]; }
  // Removes line i; the lines after it move up by one.
  void Delete(std::size_t i);
  // Keeps the first `count` lines and removes the rest.
  void Truncate(std::size_t count) {
    if (count < count_) count_ = count;
  }

 private:
  struct Span {
    std::size_t begin;
    std::size_t size;
  };

  Span Store(std::string_view line);
  // Makes room for more spans. Grown with realloc: a large array is moved by
  // remapping its pages, not copied, and never needs twice its memory.
  void Grow(std::size_t n);

  Bytes store_;
  Span* spans_ = nullptr;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace mscut
