// A text file as a list of lines, and back.
//
// Lines end at CR LF, LF or a lone CR on reading; every line ends with CR LF
// on writing. Bytes are taken as they are, with no character set conversion.
#pragma once

#include <string>
#include <string_view>

#include "lines/line_list.h"
#include "platform/file.h"

namespace mscut {

// A file's lines in file order, and the file they came from, held until they
// are saved over it.
struct FileLines {
  platform::HeldFile file;
  LineList lines;
};

// Raises EFOpenError when the file cannot be opened, EReadError when a read
// fails, when the file changed while it was read, when it gives fewer or more
// bytes than its size said (a pseudo file), or when it is not text (it holds
// a NUL byte).
FileLines LoadLines(const std::string& path);

// Replaces the held file's content by the lines, never leaving it half
// written. Raises EFCreateError when the file cannot be written, EWriteError
// when the new content cannot be written whole (the file then keeps its old
// bytes), and EReadError when the file is no longer the one that was read
// (it is then left as it is).
void SaveLines(const LineList& list, const platform::HeldFile& file);

}  // namespace mscut
