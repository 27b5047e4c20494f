// The ordered list of a file's lines, indexed from 0.
//
// The lines are spans into one byte store, usually the file's own bytes as
// read, so loading a file costs no allocation per line, and cutting a line
// to a prefix of itself only shortens its span.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "lines/bytes.h"

namespace mscut {

class LineList {
 public:
  LineList() = default;
  // Takes over a store; its lines are then added with AppendSpan.
  explicit LineList(Bytes store) : store_(std::move(store)) {}

  // The bytes that the lines refer to.
  std::string_view StoreView() const { return store_.View(); }

  std::size_t Count() const { return spans_.size(); }
  std::string_view Get(std::size_t i) const {
    return {store_.Data() + spans_[i].begin, spans_[i].size};
  }

  void Append(std::string_view line);
  // Adds a line that lies in the store already.
  void AppendSpan(std::size_t begin, std::size_t size) { spans_.push_back({begin, size}); }
  void Reserve(std::size_t count) { spans_.reserve(count); }

  // Replaces line i. Text that lies in the store (such as a prefix of the
  // line itself) is taken by reference, other text is copied into the store.
  void Replace(std::size_t i, std::string_view line);
  // Removes line i; the lines after it move up by one.
  void Delete(std::size_t i);
  // Keeps the first `count` lines and removes the rest.
  void Truncate(std::size_t count);

 private:
  struct Span {
    std::size_t begin;
    std::size_t size;
  };

  Span Store(std::string_view line);

  Bytes store_;
  std::vector<Span> spans_;
};

}  // namespace mscut
