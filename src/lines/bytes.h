// A file's bytes: mapped from the file, or in memory of mscut's own that,
// unlike std::string, is not filled with zeros first, since the file is read
// straight into it. Readable slack always follows the bytes, so that a scan
// may read a whole block past the end of a line.
#pragma once

#include <cstddef>
#include <utility>

#include "lines/heap_block.h"
#include "lines/line_scan.h"
#include "platform/file.h"

namespace mscut {

class Bytes {
 public:
  static constexpr std::size_t kSlack = scan::kSlack;

  Bytes() = default;
  // Room for `size` bytes, for the caller to fill. Raises EOutOfMemory when
  // the memory cannot be had.
  explicit Bytes(std::size_t size);
  // The first `size` bytes of a mapped file, with the view's slack after them.
  Bytes(platform::MappedView view, std::size_t size) : view_(std::move(view)), size_(size) {}
  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(Bytes&& other) noexcept;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() = default;

  char* Data() const { return view_.Mapped() ? view_.Data() : own_.Data(); }
  std::size_t Size() const { return size_; }

 private:
  HeapBlock own_;
  platform::MappedView view_;
  std::size_t size_ = 0;
};

}  // namespace mscut
