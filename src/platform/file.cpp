// What a mapped view and a held file are on every system; opening, mapping
// and closing them is each system's own.
#include <utility>

#include "platform/file.h"

namespace mscut::platform {

MappedView::MappedView(MappedView&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), length_(other.length_) {}

MappedView& MappedView::operator=(MappedView&& other) noexcept {
  if (this != &other) {
    Release();
    base_ = std::exchange(other.base_, nullptr);
    length_ = other.length_;
  }
  return *this;
}

MappedView::~MappedView() { Release(); }

HeldFile::HeldFile(HeldFile&& other) noexcept
    : path_(std::move(other.path_)),
      identity_(other.identity_),
      file_(std::exchange(other.file_, -1)),
      folder_(std::exchange(other.folder_, -1)),
      name_(std::move(other.name_)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    identity_ = other.identity_;
    file_ = std::exchange(other.file_, -1);
    folder_ = std::exchange(other.folder_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

HeldFile::~HeldFile() { Close(); }

}  // namespace mscut::platform
