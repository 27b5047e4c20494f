// The rule that decides what remains of a file.
#pragma once

#include <string_view>

#include "lines/line_list.h"

namespace mscut {

// What remains of one line: nothing (false) when it does not contain "ms";
// otherwise true, with `kept` set to its bytes before the first space.
bool FilterLine(std::string_view line, std::string_view& kept);

// Keeps the lines that contain "ms", each cut before its first space, in
// their order, and removes the others. One pass: each line's fate depends on
// its own text only, so walking forward and closing the gaps as we go gives
// the same list as deleting lines while walking from the last to the first.
void FilterLines(LineList& list);

}  // namespace mscut
