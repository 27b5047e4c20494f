// The system's own error numbers, as every part of the platform layer
// returns them: errno on Linux, GetLastError() on Windows.
#pragma once

#include <string>

namespace mscut::platform {

// The system's error number; 0 means success.
using SysError = int;

// The system's text for an error number, trimmed of trailing bytes 0x00 to
// 0x20 and periods; empty when the system has none.
std::string SystemErrorText(SysError error);

// A system's text as the messages show it: without its trailing bytes 0x00
// to 0x20 and periods ("Access is denied.\r\n" becomes "Access is denied").
std::string TrimmedText(std::string text);

}  // namespace mscut::platform
