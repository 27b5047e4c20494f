// A text cut into its lines.
#pragma once

#include <cstddef>
#include <vector>

#include "lines/bytes.h"
#include "lines/line_list.h"

namespace mscut {

// The text's lines, split in pieces, each on a thread of its own, into a
// part of the list each. The pieces after the first begin at the first line
// start at or after each cut (cuts in increasing order): never between a CR
// and its LF. `nul` tells whether the text holds a NUL byte.
LineList SplitLines(Bytes text, const std::vector<std::size_t>& cuts, bool& nul);

}  // namespace mscut
