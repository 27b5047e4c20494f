#include "lines/line_filter.h"

#include <cstddef>

#include "lines/line_scan.h"
#include "lines/pieces.h"

namespace mscut {

namespace {

// The rule over a part, with Short as the look at a line of one block.
template <bool (*Short)(const char*, std::size_t, std::size_t&)>
void FilterPart(LineList::Part& part, const char* base) {
  part.Compact(base, [](const char* line, std::size_t size, std::size_t& kept) {
    return size <= scan::kBlock ? Short(line, size, kept) : scan::FilterVector(line, size, kept);
  });
}

#if defined(MSCUT_VECTOR_AVX2)
// With the loop and the look inlined into one function compiled for AVX2.
MSCUT_AVX2 __attribute__((flatten)) void FilterPartAvx2(LineList::Part& part, const char* base) {
  FilterPart<scan::FilterShortAvx2>(part, base);
}
#endif

}  // namespace

void FilterLines(LineList& list) {
  RunPieces(list.Parts().size(), [&list](std::size_t k) {
#if defined(MSCUT_VECTOR_AVX2)
    if (scan::HaveAvx2()) return FilterPartAvx2(list.Parts()[k], list.Base());
#endif
    FilterPart<scan::FilterShortVector>(list.Parts()[k], list.Base());
  });
}

void FilterLines(LineStream& lines) { lines.Filter(); }

}  // namespace mscut
