// A file's bytes, in memory of mscut's own that, unlike std::string, is not
// filled with zeros first, since the file is read straight into it. Readable
// slack always follows the bytes, so that a scan may read a whole block past
// the end of a line.
#pragma once

#include <cstddef>
#include <utility>

#include "lines/heap_block.h"
#include "lines/line_scan.h"

namespace mscut {

class Bytes {
 public:
  static constexpr std::size_t kSlack = scan::kSlack;

  Bytes() = default;
  // Room for `size` bytes, for the caller to fill. Raises EOutOfMemory when
  // the memory cannot be had.
  explicit Bytes(std::size_t size);
  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(Bytes&& other) noexcept;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() = default;

  char* Data() const { return own_.Data(); }
  std::size_t Size() const { return size_; }

 private:
  HeapBlock own_;
  std::size_t size_ = 0;
};

}  // namespace mscut
