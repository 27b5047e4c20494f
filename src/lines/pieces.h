// A text's line work spread over the processors: the text is cut into
// pieces, one for each thread, that are split, filtered and joined each on
// its own thread, into memory that the thread itself touches first.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace mscut {

// Where the pieces after the first begin, roughly, for a text of `size`
// bytes: one piece for each processor the process may use, but none smaller
// than what makes a thread worth its start, so that a small file stays on
// the caller's thread.
std::vector<std::size_t> PlanPieces(std::size_t size);

// Runs work(k) for each k below n, all at once, each on a thread of its own
// but the first, which runs on the caller's. A piece whose thread cannot be
// had runs on the caller's thread too. Returns when all are done, raising
// the error of the lowest piece that raised one.
void RunPieces(std::size_t n, const std::function<void(std::size_t)>& work);

}  // namespace mscut
