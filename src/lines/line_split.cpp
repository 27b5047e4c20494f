#include "lines/line_split.h"

#include <algorithm>
#include <new>
#include <utility>

#include "common/error.h"
#include "lines/line_scan.h"
#include "lines/pieces.h"

namespace mscut {

namespace {

constexpr std::size_t kTypicalLine = 32;

// The first place in [at, stop) where a line begins, or `otherwise` when
// there is none there.
std::size_t LineStart(const char* text, std::size_t at, std::size_t stop, std::size_t otherwise) {
  if (at == 0) return 0;
  for (std::size_t p = at; p < stop; ++p) {
    const char before = text[p - 1];
    if (before == '\n' || (before == '\r' && text[p] != '\n')) return p;
  }
  return otherwise;
}

// The lines of each piece, from begins[k] to begins[k + 1], into a part of
// its own, each on a thread of its own.
std::vector<LineList::Part> SplitPieces(const char* base, const std::vector<std::size_t>& begins,
                                        bool& nul) {
  const std::size_t pieces = begins.size() - 1;
  std::vector<LineList::Part> parts(pieces);
  std::vector<char> nuls(pieces, 0);  // not vector<bool>: each thread writes its own byte
  RunPieces(pieces, [&](std::size_t k) {
    {
      LineList::Part::Appender lines(parts[k], base);
      // Room at once for lines of a typical size, so that the table seldom
      // grows: memory not written to costs nothing.
      lines.Room((begins[k + 1] - begins[k]) / kTypicalLine);
      scan::Splitter splitter(begins[k]);
#if defined(MSCUT_VECTOR_AVX2)
      if (scan::HaveAvx2()) {
        splitter.VectorAvx2(base, begins[k], begins[k + 1], lines);
      } else {
        splitter.Vector(base, begins[k], begins[k + 1], lines);
      }
#else
      splitter.Vector(base, begins[k], begins[k + 1], lines);
#endif
      splitter.Finish(begins[k + 1], lines);
      nuls[k] = splitter.SawNul();
    }
    // What the text's lines did not take is given back before the rest of
    // the work needs memory.
    parts[k].Fit();
  });
  nul = std::find(nuls.begin(), nuls.end(), 1) != nuls.end();
  return parts;
}

}  // namespace

LineList SplitLines(Bytes text, const std::vector<std::size_t>& cuts, bool& nul) {
  const char* const base = text.Data();
  const std::size_t size = text.Size();
  const std::size_t pieces = cuts.size() + 1;
  std::vector<std::size_t> begins(pieces + 1, size);
  // From the last piece to the first, each looked for only up to the next
  // cut: a piece with no line start before it begins where the next one
  // does, and a line longer than many pieces is read once, not once each.
  for (std::size_t k = pieces - 1; k > 0; --k) {
    const std::size_t stop = k < cuts.size() ? std::min(cuts[k], begins[k + 1]) : size;
    begins[k] = LineStart(base, std::min(cuts[k - 1], stop), stop, begins[k + 1]);
  }
  begins[0] = 0;

  std::vector<LineList::Part> parts;
  bool alone = pieces == 1;
  if (!alone) {
    try {
      parts = SplitPieces(base, begins, nul);
    } catch (const Error& error) {
      if (error.Kind() != kEOutOfMemory) throw;
      alone = true;
    } catch (const std::bad_alloc&) {
      alone = true;
    }
  }
  // A piece's lines that did not fit beside the others' may fit alone: the
  // pieces' memory has been given back, and the whole text is split again
  // on this thread, as on a machine with one processor. What does not fit
  // then is out of memory indeed.
  if (alone) parts = SplitPieces(base, {0, size}, nul);
  return LineList(std::move(text), std::move(parts));
}

}  // namespace mscut
