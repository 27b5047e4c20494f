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
  const std::size_t count = list.Count();
  std::size_t kept_count = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view line = list.Get(i);
    std::size_t size = 0;
    const bool keep = line.size() <= 64 ? scan::FilterShortVector(line.data(), line.size(), size)
                                        : scan::FilterVector(line.data(), line.size(), size);
    // Written whether kept or not, so that the loop does not branch on it: a
    // line that is not kept is written over by the next one.
    list.Move(i, kept_count);
    list.Cut(kept_count, size);
    kept_count += keep;
  }
  list.Truncate(kept_count);
}

}  // namespace mscut
