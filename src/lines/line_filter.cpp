#include "lines/line_filter.h"

#include <cstddef>

#include "lines/line_scan.h"
#include "lines/pieces.h"

namespace mscut {

void FilterLines(LineList& list) {
  RunPieces(list.Parts().size(), [&list](std::size_t k) {
    list.Parts()[k].Compact(list.Base(), [](const char* line, std::size_t size, std::size_t& kept) {
      return size <= scan::kBlock ? scan::FilterShortVector(line, size, kept)
                                  : scan::FilterVector(line, size, kept);
    });
  });
}

}  // namespace mscut
