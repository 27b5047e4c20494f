// The system's own error numbers, as every part of the platform layer
// returns them: errno on POSIX, GetLastError() on Windows.
#pragma once

#include <string>

namespace mscut::platform {

// The system's error number; 0 means success.
using SysError = int;

// The system's text for an error number, trimmed of trailing bytes 0x00 to
// 0x20 and periods; empty when the system has none.
std::string SystemErrorText(SysError error);

}  // namespace mscut::platform
