/*
 * Closes an owned descriptor through POSIX close().
 */
#include <unistd.h>

#include "platform/handle.h"

namespace mscut::platform {

void OwnedHandle::Reset(NativeHandle handle) noexcept {
  // Self-move closes nothing: Release() has already emptied handle_.
  if (IsHandle(handle_)) ::close(handle_);
  handle_ = handle;
}

}  // namespace mscut::platform
