#include "lines/line_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "lines/line_scan.h"
#include "lines/pieces.h"
#include "platform/file.h"
#include "platform/machine.h"

namespace mscut {

namespace {

// Room between two pieces' output: a piece gives at most one byte more
// than it holds (a last line with no line end), and a short line's copy
// writes a block past its end.
constexpr std::size_t kGap = Bytes::kSlack + 2;
// A short line's copy, as one block of fixed size.
constexpr std::size_t kShortCopy = scan::kBlock / 2;
// The smallest window that short memory leaves.
constexpr std::size_t kLeastWindow = std::size_t{64} << 10;
static_assert(kGap >= kShortCopy + 2);

// Takes each line that the splitter finds: judged by the rule when
// kFilter, then written with CR LF at once. Short is the look at a line of
// one block, the same as FilterLines() takes over a list's lines.
template <bool kFilter, bool (*Short)(const char*, std::size_t, std::size_t&)>
struct Cut {
  const char* base;
  char* out;

  void Room(std::size_t) {}
  void Put(std::size_t begin, std::size_t size, bool counts) {
    if (!counts) return;  // the LF of a CR LF
    const char* const line = base + begin;
    std::size_t kept = size;
    if constexpr (kFilter) {
      if (!(size <= scan::kBlock ? Short(line, size, kept) : scan::FilterVector(line, size, kept)))
        return;
    }
    // The bytes past a short line are written over by its line end and
    // the next line, or land in the room past the piece.
    if (kept <= kShortCopy) {
      std::memcpy(out, line, kShortCopy);
    } else {
      std::memcpy(out, line, kept);
    }
    out += kept;
    std::memcpy(out, "\r\n", 2);
    out += 2;
  }
};

// The lines of [from, to), which begins at a line start, into `out`; the
// size written.
template <bool kFilter, bool (*Short)(const char*, std::size_t, std::size_t&)>
std::size_t CutPiece(const char* base, std::size_t from, std::size_t to, char* out, bool& nul) {
  Cut<kFilter, Short> cut{base, out};
  scan::Splitter splitter(from);
  splitter.Vector(base, from, to, cut);
  splitter.Finish(to, cut);
  nul = splitter.SawNul();
  return static_cast<std::size_t>(cut.out - out);
}

#if defined(MSCUT_VECTOR_AVX2)
// With the scan, the look and the copy inlined into one function compiled
// for AVX2.
template <bool kFilter>
MSCUT_AVX2 __attribute__((flatten)) std::size_t CutPieceAvx2(const char* base, std::size_t from,
                                                             std::size_t to, char* out, bool& nul) {
  Cut<kFilter, scan::FilterShortAvx2> cut{base, out};
  scan::Splitter splitter(from);
  splitter.VectorAvx2(base, from, to, cut);
  splitter.Finish(to, cut);
  nul = splitter.SawNul();
  return static_cast<std::size_t>(cut.out - out);
}
#endif

std::size_t CutAny(bool filter, const char* base, std::size_t from, std::size_t to, char* out,
                   bool& nul) {
#if defined(MSCUT_VECTOR_AVX2)
  if (scan::HaveAvx2()) {
    return filter ? CutPieceAvx2<true>(base, from, to, out, nul)
                  : CutPieceAvx2<false>(base, from, to, out, nul);
  }
#endif
  return filter ? CutPiece<true, scan::FilterShortVector>(base, from, to, out, nul)
                : CutPiece<false, scan::FilterShortVector>(base, from, to, out, nul);
}

// The first line start in [at, stop), or stop.
std::size_t LineStart(const char* text, std::size_t at, std::size_t stop) {
  for (std::size_t p = at; p < stop; ++p) {
    const char before = text[p - 1];
    if (before == '\n' || (before == '\r' && text[p] != '\n')) return p;
  }
  return stop;
}

// Where the last line end in [from, to) is followed, or 0 when none is.
std::size_t PastLastLineEnd(const char* text, std::size_t from, std::size_t to) {
  for (std::size_t p = to; p > from; --p) {
    if (text[p - 1] == '\n' || text[p - 1] == '\r') return p;
  }
  return 0;
}

// A file that was written to, or whose size or times moved, between its
// opening and the end of its reading.
std::string ChangedWhileRead(const std::string& path) {
  return "File \"" + platform::FullPathForMessage(path) + "\" changed while it was read";
}

}  // namespace

std::string FileMessage(std::string_view what, const std::string& path, platform::SysError error) {
  std::string message(what);
  message += " \"";
  message += platform::FullPathForMessage(path);
  message += "\". ";
  message += platform::SystemErrorText(error);
  return message;
}

LineStream::LineStream(std::string path, WindowShape shape)
    : path_(std::move(path)), shape_(shape) {
  if (shape_.threads == 0) shape_.threads = platform::UsableProcessors();
  shape_.window = std::max<std::size_t>(shape_.window, 1);
  shape_.min_piece = std::max<std::size_t>(shape_.min_piece, 1);
}

bool LineStream::Fail(ErrorKind kind, std::string message) {
  why_ = {kind, std::move(message)};
  return false;
}

bool LineStream::Room(std::size_t size) {
  const std::size_t pieces = threads_;
  if (size > (SIZE_MAX - Bytes::kSlack) / 4 - pieces * kGap) return false;
  if (!in_.Resize(size + Bytes::kSlack) ||
      !out_.Resize(size * Growth() + pieces * kGap + Bytes::kSlack))
    return false;
  capacity_ = size;
  return true;
}

bool LineStream::CutWindow(std::size_t from, std::size_t to, platform::NewBytes& out, bool& nul) {
  const char* const base = in_.Data();
  const std::size_t size = to - from;
  const std::size_t pieces = std::clamp<std::size_t>(size / shape_.min_piece, 1, threads_);
  // Each piece begins at the first line start at or after its share's
  // begin: never between a CR and its LF.
  std::vector<std::size_t> begins(pieces + 1, to);
  begins[0] = from;
  for (std::size_t k = 1; k < pieces; ++k) {
    const std::size_t share = std::max(from + size / pieces * k, begins[k - 1] + 1);
    begins[k] = share >= to ? to : LineStart(base, share, to);
  }
  std::vector<std::size_t> made(pieces, 0);
  std::vector<char> nuls(pieces, 0);  // not vector<bool>: each thread writes its own byte
  const bool filter = filter_;
  char* const text = out_.Data();
  RunPieces(pieces, [&](std::size_t k) {
    bool saw = false;
    made[k] = CutAny(filter, base, begins[k], begins[k + 1],
                     text + (begins[k] - from) * Growth() + k * kGap, saw);
    nuls[k] = saw;
  });
  nul = std::find(nuls.begin(), nuls.end(), 1) != nuls.end();
  if (nul) return true;
  for (std::size_t k = 0; k < pieces; ++k) {
    if (made[k] != 0 && out.Write(text + (begins[k] - from) * Growth() + k * kGap, made[k]) != 0)
      return false;
  }
  return true;
}

bool LineStream::NotWhole(platform::OldBytes& old) {
  // Either it was written to meanwhile, or its size never told its length
  // (a pseudo file in /proc or /sys): what was not read would be lost.
  if (!old.End()) return Fail(kEReadError, ChangedWhileRead(path_));
  return Fail(kEReadError,
              "File \"" + platform::FullPathForMessage(path_) + "\" cannot be read whole");
}

bool LineStream::HoldsNul(platform::OldBytes& old) {
  // A NUL byte means a binary or UTF-16 file, which the rule would wipe out.
  if (!ended_ && !old.End()) return Fail(kEReadError, ChangedWhileRead(path_));
  return Fail(kEReadError, "File \"" + platform::FullPathForMessage(path_) +
                               "\" holds a NUL byte and is not a text file");
}

bool LineStream::Start(platform::OldBytes& old) {
  read_ = 0;
  have_ = 0;
  start_ = 0;
  after_cr_ = false;
  end_ = false;
  ended_ = false;
  const std::uint64_t size = old.Size();
  std::size_t window =
      shape_.window <= SIZE_MAX / threads_ ? shape_.window * threads_ : SIZE_MAX / 4;
  // A small file takes no more memory than it needs; in short memory, the
  // windows are smaller.
  window =
      static_cast<std::size_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(window, size), 1));
  while (!Room(window)) {
    if (window <= kLeastWindow) return Fail(kEOutOfMemory, "Out of memory");
    window = std::max(window / 2, kLeastWindow);
  }
  return Fill(old);
}

bool LineStream::Fill(platform::OldBytes& old) {
  const std::uint64_t size = old.Size();
  // Read each byte once: a byte the system cannot give is an error, never a
  // byte of any value.
  while (have_ < capacity_ && read_ < size) {
    std::size_t got = 0;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity_ - have_, size - read_));
    if (platform::SysError error = old.Read(in_.Data() + have_, want, got))
      return Fail(kEReadError, FileMessage("Cannot read file", path_, error));
    if (got == 0) return NotWhole(old);  // it ended before its size
    have_ += got;
    read_ += got;
  }
  if (read_ == size && !end_) {
    // The bytes must end where their size said. A file that grew while it
    // was read, or a pseudo file whose size reads 0 but which yields data,
    // was not read whole.
    char beyond = 0;
    std::size_t past = 0;
    if (platform::SysError error = old.Read(&beyond, 1, past))
      return Fail(kEReadError, FileMessage("Cannot read file", path_, error));
    if (past != 0) return NotWhole(old);
    end_ = true;
  }
  return true;
}

bool LineStream::Begin(platform::OldBytes& old) {
  primed_ = false;
  threads_ = shape_.threads;
  if (!Start(old)) return false;
  if (std::memchr(in_.Data(), '\0', have_) != nullptr) return HoldsNul(old);
  // Read whole in one window: the reading is over, as it was read.
  if (end_) {
    if (!old.End()) return Fail(kEReadError, ChangedWhileRead(path_));
    ended_ = true;
  }
  primed_ = true;
  return true;
}

bool LineStream::Make(platform::OldBytes& old, platform::NewBytes& out) {
  // Goes on from the first window when these are the bytes it came from,
  // and starts anew from any others (the copy of the old bytes).
  const bool goes_on = primed_ && old.Taken() == read_;
  primed_ = false;
  if (!goes_on) {
    // Beside new bytes held in memory, one window on one thread.
    threads_ = out.Held() ? 1 : shape_.threads;
    if (!Start(old)) return false;
  }
  for (;;) {
    if (after_cr_ && have_ > start_) {
      if (in_.Data()[start_] == '\n') ++start_;
      after_cr_ = false;
    }
    std::size_t whole = have_;
    if (!end_) {
      whole = PastLastLineEnd(in_.Data(), start_, have_);
      if (whole == 0) {
        // One line fills the window: the window grows, as far as memory
        // lets it; a line has no limit but that.
        if (capacity_ > SIZE_MAX / 8 || !Room(capacity_ * 2))
          return Fail(kEOutOfMemory, "Out of memory");
        if (!Fill(old)) return false;
        continue;
      }
      // Its LF, if it has one, is the next window's first byte.
      after_cr_ = whole == have_ && in_.Data()[have_ - 1] == '\r';
    }
    bool nul = false;
    if (!CutWindow(start_, whole, out, nul)) return false;
    // Found before a byte of the file changes.
    if (nul) return HoldsNul(old);
    // The part of a line that the next window ends goes first in it.
    std::memmove(in_.Data(), in_.Data() + whole, have_ - whole);
    have_ -= whole;
    start_ = 0;
    if (end_) break;
    if (!Fill(old)) return false;
  }
  // Bytes that changed while they were read were not read as one state.
  if (!ended_ && !old.End()) return Fail(kEReadError, ChangedWhileRead(path_));
  return true;
}

}  // namespace mscut
