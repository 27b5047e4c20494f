// A text file's lines, from its old bytes to its new ones.
//
// Lines end at CR LF, LF or a lone CR on reading; every line ends with CR LF
// on writing. Bytes are taken as they are, with no character set conversion.
// The lines stream from the file to its replacement a window at a time, so
// that a file of any size is rewritten in memory that does not grow with it.
#pragma once

#include <string>

#include "lines/line_stream.h"
#include "platform/file.h"

namespace mscut {

// A file's lines in file order, and the file they come from, held until they
// are saved over it.
struct FileLines {
  platform::HeldFile held;
  LineStream lines;
};

// Opens the file whose lines are to be read, and reads its first window.
// Raises EFOpenError when it cannot be opened, EReadError when the path
// changed while it was, and, for that first window, the errors of its
// reading that SaveLines() raises for the rest.
FileLines LoadLines(const std::string& path, WindowShape shape = {});

// From here on, keeps the lines that contain "ms", each cut before its first
// space, in their order, and removes the others, as the file's lines stream
// through their windows (the cut itself is scan::CutKept). One pass: each
// line's fate depends on its own text only, so judging each line as it is
// found gives the same lines as deleting them while walking from the last
// to the first.
void FilterLines(LineStream& lines);

// Reads the held file's lines and replaces its content by them, as the
// stream's rule leaves them, never leaving it half written. Raises
// EReadError when a read fails, when the file changed while it was read, when
// it gives fewer or more bytes than its size said (a pseudo file), or when it
// is not text (it holds a NUL byte): the file is then untouched. Raises
// EFCreateError when the file cannot be written, EWriteError when the new
// content cannot be written whole (the file then keeps its old bytes),
// EOutOfMemory when not even the least windows can be had (the memory
// needed does not grow with the file or its lines), and EReadError when the
// file is no longer the one that was opened (it is then left as it is).
void SaveLines(LineStream& lines, platform::HeldFile& file);

}  // namespace mscut
