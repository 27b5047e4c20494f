#include "lines/line_filter.h"

#include <cstring>

namespace mscut {

bool FilterLine(std::string_view line, std::string_view& kept) {
  if (line.find("ms") == std::string_view::npos) return false;
  std::size_t space = line.find(' ');
  // A kept line without a space is emptied, not kept whole.
  kept = line.substr(0, space == std::string_view::npos ? 0 : space);
  return true;
}

void FilterLines(LineList& list) {
  std::size_t count = list.Count();
  std::size_t kept_count = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view kept;
    if (FilterLine(list.Get(i), kept)) list.Replace(kept_count++, kept);
  }
  list.Truncate(kept_count);
}

}  // namespace mscut
