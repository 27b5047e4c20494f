#include <windows.h>

#include "platform/sys_error.h"

namespace mscut::platform {

std::string SystemErrorText(SysError error) {
  // A buffer of 256 bytes, as the messages have always asked for; a text
  // that does not fit is no text.
  char buffer[256];
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(error), 0, buffer, sizeof buffer, nullptr);
  return TrimmedText(std::string(buffer, n));
}

}  // namespace mscut::platform
