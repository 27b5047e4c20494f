// A text file as a list of lines, and back.
//
// Lines end at CR LF, LF or a lone CR on reading; every line ends with CR LF
// on writing. Bytes are taken as they are, with no character set conversion.
#pragma once

#include <string>
#include <string_view>

#include "lines/line_list.h"

namespace mscut {

// The file's lines in file order. Raises EFOpenError when the file cannot be
// opened, EReadError when it cannot be read whole or is not text (it holds a
// NUL byte).
LineList LoadLines(const std::string& path);

// Replaces the file's content by the lines, never leaving it half written.
// Raises EFCreateError when the file cannot be written, EWriteError when the
// new content cannot be written whole; the file then keeps its old bytes.
void SaveLines(const LineList& list, const std::string& path);

}  // namespace mscut
