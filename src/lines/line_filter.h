// The rule that decides what remains of a file.
#pragma once

#include "lines/line_stream.h"

namespace mscut {

// From here on, keeps the lines that contain "ms", each cut before its first
// space, in their order, and removes the others, as the file's lines stream
// through its windows. One pass: each line's fate depends on its own text
// only, so judging each line as it is found gives the same lines as deleting
// them while walking from the last to the first.
void FilterLines(LineStream& lines);

}  // namespace mscut
