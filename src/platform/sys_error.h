// The system's own error numbers, as every part of the platform layer
// returns them: errno on Linux, GetLastError() on Windows.
#pragma once

#include <string>

namespace mscut::platform {

// The system's error number; 0 means success.
using SysError = int;

// Not any system's errors, but what mscut's own layers tell each other
// where a system's error would go. Negative, so that no system's number is
// ever taken for one of them.
//
// A sink of new bytes stops the content that writes into it: the sink
// itself knows why (a stop asked for, a file changed by another writer,
// bytes that differ from a stopped run's).
inline constexpr SysError kStopWriting = -1;
// Old bytes read again are not the ones first read: their copy changed.
inline constexpr SysError kOldBytesChanged = -2;

// The system's text for an error number, trimmed of trailing bytes 0x00 to
// 0x20 and periods; empty when the system has none.
std::string SystemErrorText(SysError error);

// A system's text as the messages show it: without its trailing bytes 0x00
// to 0x20 and periods ("Access is denied.\r\n" becomes "Access is denied").
std::string TrimmedText(std::string text);

}  // namespace mscut::platform
