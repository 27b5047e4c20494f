// A growable byte buffer that, unlike std::string, does not fill new space
// with zeros: a whole file is read straight into it.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace mscut {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::size_t size)
      : data_(std::make_unique_for_overwrite<char[]>(size)), size_(size), capacity_(size) {}

  char* Data() { return data_.get(); }
  const char* Data() const { return data_.get(); }
  std::size_t Size() const { return size_; }
  std::string_view View() const { return {data_.get(), size_}; }

  // Adds bytes at the end, growing the buffer geometrically.
  void Append(std::string_view text);
  // Shortens the buffer; it never grows this way.
  void Shrink(std::size_t size) {
    if (size < size_) size_ = size;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace mscut
