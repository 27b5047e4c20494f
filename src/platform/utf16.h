// Paths are UTF-8 inside mscut and UTF-16 at the Windows file API. File names
// there may hold code units that are no characters (a surrogate without its
// pair), so the conversion is the generalised UTF-8 that encodes such a
// surrogate as if it were a character: every UTF-16 string survives the round
// trip, and valid UTF-16 gives plain UTF-8.
//
// No system calls: compiled and tested on every system.
#pragma once

#include <string>
#include <string_view>

namespace mscut::platform {

std::string Utf16ToUtf8(std::u16string_view text);

// Bytes that are no part of a well-formed sequence become U+FFFD, one per byte.
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace mscut::platform
