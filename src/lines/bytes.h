// A growable byte buffer that, unlike std::string, does not fill new space
// with zeros: a whole file is read straight into it. A few readable bytes
// always follow its end, so that a scan may read a whole block past the end
// of a line.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/file.h"

namespace mscut {

class Bytes {
 public:
  static constexpr std::size_t kSlack = 64;

  Bytes() = default;
  // Raises std::bad_alloc when the memory cannot be had.
  explicit Bytes(std::size_t size);
  // The first `size` bytes of a mapped file, with the view's slack after them.
  Bytes(platform::MappedView view, std::size_t size);
  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(Bytes&& other) noexcept;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes();

  char* Data() { return data_; }
  const char* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  std::string_view View() const { return {data_, size_}; }

  // Adds bytes at the end, growing the buffer geometrically.
  void Append(std::string_view text);

 private:
  void Reserve(std::size_t capacity);
  void Free();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;   // not counting the slack
  platform::MappedView view_;  // what data_ points into, when mapped
};

}  // namespace mscut
