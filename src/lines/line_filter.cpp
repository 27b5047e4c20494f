#include "lines/line_filter.h"

#include "lines/line_scan.h"

namespace mscut {

static_assert(Bytes::kSlack >= scan::kSlack, "the vector filter reads a block past a line's end");

bool FilterLine(std::string_view line, std::string_view& kept) {
  std::size_t size = 0;
  if (!scan::FilterScalar(line, size)) return false;
  kept = line.substr(0, size);
  return true;
}

void FilterLines(LineList& list) {
  list.Compact([](const char* line, std::size_t size, std::size_t& kept) {
    return size <= 64 ? scan::FilterShortVector(line, size, kept)
                      : scan::FilterVector(line, size, kept);
  });
}

}  // namespace mscut
