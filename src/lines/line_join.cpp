#include "lines/line_join.h"

#include <cstring>
#include <vector>

#include "lines/line_scan.h"
#include "lines/pieces.h"

namespace mscut {

namespace {

// A short line's copy: both the store and the text have slack for it.
constexpr std::size_t kShortCopy = scan::kBlock / 2;
static_assert(Bytes::kSlack >= kShortCopy + 2);

}  // namespace

Bytes JoinLines(const LineList& list) {
  const std::vector<LineList::Part>& parts = list.Parts();
  const char* const base = list.Base();
  // Where each part's text begins: the sizes first, then their sums.
  std::vector<std::size_t> begins(parts.size() + 1, 0);
  RunPieces(parts.size(), [&](std::size_t k) {
    std::size_t size = 0;
    parts[k].ForEach(base, [&size](const char*, std::size_t line) { size += line + 2; });
    begins[k + 1] = size;
  });
  for (std::size_t k = 0; k < parts.size(); ++k) begins[k + 1] += begins[k];

  Bytes text(begins.back());
  RunPieces(parts.size(), [&](std::size_t k) {
    char* out = text.Data() + begins[k];
    // Past here lie the next part's bytes, which another thread writes.
    const char* const end = k + 1 < parts.size() ? text.Data() + begins[k + 1]
                                                 : text.Data() + text.Size() + Bytes::kSlack;
    parts[k].ForEach(base, [&out, end](const char* line, std::size_t size) {
      // A short line is copied as one block of fixed size, which needs no
      // call and no branch on its length: the bytes past it are written
      // over by the line end and the next line, or land in the slack.
      if (size <= kShortCopy && out + kShortCopy <= end) {
        std::memcpy(out, line, kShortCopy);
      } else {
        std::memcpy(out, line, size);
      }
      out += size;
      std::memcpy(out, "\r\n", 2);
      out += 2;
    });
  });
  return text;
}

}  // namespace mscut
