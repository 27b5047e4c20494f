/*
 * Closes an owned HANDLE through CloseHandle.
 */
#include <windows.h>

#include "platform/handle.h"

namespace mscut::platform {

void OwnedHandle::Reset(NativeHandle handle) noexcept {
  // The handle passed must differ from the one closed here.
  if (IsHandle(handle_)) ::CloseHandle(handle_);
  handle_ = handle;
}

}  // namespace mscut::platform
