// What a held file is on every system; opening, reading and closing it is
// each system's own.
#include <utility>

#include "platform/file.h"

namespace mscut::platform {

HeldFile::HeldFile(HeldFile&& other) noexcept
    : path_(std::move(other.path_)),
      identity_(other.identity_),
      taken_(other.taken_),
      file_(std::exchange(other.file_, -1)),
      folder_(std::exchange(other.folder_, -1)),
      name_(std::move(other.name_)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    identity_ = other.identity_;
    taken_ = other.taken_;
    file_ = std::exchange(other.file_, -1);
    folder_ = std::exchange(other.folder_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

HeldFile::~HeldFile() { Close(); }

}  // namespace mscut::platform
