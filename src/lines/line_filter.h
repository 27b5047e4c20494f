// The rule that decides what remains of a file.
#pragma once

#include "lines/line_list.h"
#include "lines/line_stream.h"

namespace mscut {

// Keeps the lines that contain "ms", each cut before its first space, in
// their order, and removes the others. One pass: each line's fate depends on
// its own text only, so walking forward and closing the gaps as we go gives
// the same list as deleting lines while walking from the last to the first.
// Each part of the list is filtered on a thread of its own.
void FilterLines(LineList& list);

// The same rule over the lines of a file as they stream through its
// windows: each window's lines are judged and cut by the same look at each
// line as a list's, as they are found.
void FilterLines(LineStream& lines);

}  // namespace mscut
