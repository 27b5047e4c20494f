// The shape of the loop that cuts a window's lines, apart from the scans
// that give it, so that what holds one needs no vector intrinsics.
#pragma once

#include <cstddef>

namespace mscut::scan {

// The cut of a text's lines into their new bytes: every line as it is, or
// only the lines that the rule keeps, each cut before its first space; each
// written with CR LF, in one pass over the text's blocks, from each block's
// bits alone. A cut takes [from, to) of `base`, which begins at a line
// start, writes at `out` and returns the size written; `nul` tells whether a
// byte of [from, to) is a NUL. It reads up to a block past `to`, which must
// be readable (what it holds does not matter), and writes up to kCutReach
// (line_scan.h) bytes past what it returns.
using Cut = std::size_t (*)(const char* base, std::size_t from, std::size_t to, char* out,
                            bool& nul);

}  // namespace mscut::scan
