// The shape of the loop that cuts a window's lines, apart from the scans
// that give it, so that what holds one needs no vector intrinsics.
#pragma once

#include <cstddef>

namespace mscut::scan {

// How many bytes the cut looks at in one go.
inline constexpr std::size_t kBlock = 64;
// How many bytes past a window's end the cut may read: one block, which a
// window keeps readable after its bytes.
inline constexpr std::size_t kSlack = kBlock;
// How many bytes past what it gives the cut may write: a line of up to this
// size is copied in two fixed blocks, with no branch on its size.
inline constexpr std::size_t kCutReach = kBlock;

// The cut of a text's lines into their new bytes: every line as it is, or
// only the lines that the rule keeps, each cut before its first space; each
// written with CR LF, in one pass over the text's blocks, from each block's
// bits alone. A cut takes [from, to) of `base`, which begins at a line
// start, writes at `out` and returns the size written; `nul` tells whether a
// byte of [from, to) is a NUL. It reads up to a block past `to`, which must
// be readable (what it holds does not matter), and writes up to kCutReach
// bytes past what it returns.
using Cut = std::size_t (*)(const char* base, std::size_t from, std::size_t to, char* out,
                            bool& nul);

}  // namespace mscut::scan
