// A list's lines as the text that is written back.
#pragma once

#include "lines/bytes.h"
#include "lines/line_list.h"

namespace mscut {

// Each line followed by CR LF, each part of the list joined on a thread of
// its own.
Bytes JoinLines(const LineList& list);

}  // namespace mscut
