#include "lines/line_stream.h"

#include <algorithm>
#include <bit>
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

constexpr std::size_t kNowhere = ~std::size_t{0};

// Writes a line's first `kept` bytes and CR LF at `out`, and moves past
// them only when `keep`: a line that is not kept is written over by the
// next one, so that the loop does not branch on it. A short line is copied
// as one block of fixed size, which needs no call and no branch on its
// length: the bytes past it are written over by its line end and the next
// line, or land in the room past the piece.
inline void Put(char*& out, const char* line, std::size_t kept, bool keep) {
  if (kept <= kShortCopy) {
    std::memcpy(out, line, kShortCopy);
  } else {
    std::memcpy(out, line, kept);
  }
  std::memcpy(out + kept, "\r\n", 2);
  out += keep ? kept + 2 : 0;
}

// The lines of [from, to), which begins at a line start, judged by the rule
// when kFilter and written with CR LF into `out`, in one pass over their
// blocks: Look gives each block's bits once, and each line's fate is read
// from them. A line holds "ms" when an 's' of it follows an 'm' of it; it
// keeps its bytes before its first space. That is the rule that
// FilterLines() applies to a list's lines, as the tests of the stream show
// against the list. Returns the size written; `nul` tells whether a byte of
// [from, to) is a NUL. Reads up to a block past `to`, which must be
// readable; what it holds does not matter.
template <bool kFilter, scan::BlockBits (*Look)(const char*)>
inline std::size_t CutLines(const char* base, std::size_t from, std::size_t to, char* out,
                            bool& nul) {
  char* o = out;
  std::size_t start = from;         // where the current line begins
  std::size_t after_cr = kNowhere;  // just past the last CR, where its LF would be
  bool has_ms = false;              // the current line's bytes in the blocks before
  std::size_t space = kNowhere;     // its first space there
  std::uint64_t m_before = 0;       // the block before ended in an 'm'
  std::uint64_t nuls = 0;

  for (std::size_t p = from; p < to; p += scan::kBlock) {
    const scan::BlockBits bits = Look(base + p);
    const std::size_t n = std::min(scan::kBlock, to - p);
    const std::uint64_t valid = n == scan::kBlock ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    nuls |= bits.nuls & valid;
    // Bit j: an 's' at j that follows an 'm'.
    const std::uint64_t pairs = bits.ss & ((bits.ms << 1) | m_before) & valid;
    const std::uint64_t spaces = bits.spaces & valid;
    // The current line's bits in this block.
    std::uint64_t line = start > p ? ~((std::uint64_t{1} << (start - p)) - 1) : ~std::uint64_t{0};
    for (std::uint64_t ends = bits.ends & valid; ends != 0; ends &= ends - 1) {
      const unsigned i = static_cast<unsigned>(__builtin_ctzll(ends));
      const std::size_t at = p + i;
      const bool cr = ((bits.crs >> i) & 1) != 0;
      const std::uint64_t range = line & ((std::uint64_t{1} << i) - 1);
      // Not the LF of a CR LF, which ends no line of its own. Worked out
      // with bit operations rather than branches, which the lines' fates,
      // as good as random, would mispredict.
      bool keep = cr | (at != after_cr);
      std::size_t kept = at - start;
      if constexpr (kFilter) {
        keep = keep & (has_ms | ((pairs & range) != 0));
        const std::uint64_t first = spaces & range;
        const bool found = space != kNowhere;
        const std::size_t cut =
            found ? space : p + static_cast<std::size_t>(std::countr_zero(first));
        kept = (cut - start) & (std::size_t{0} - static_cast<std::size_t>(found | (first != 0)));
      }
      Put(o, base + start, kept, keep);
      after_cr = cr ? at + 1 : kNowhere;
      start = at + 1;
      has_ms = false;
      space = kNowhere;
      line = ~((std::uint64_t{2} << i) - 1);
    }
    // The line that goes on into the next block.
    if constexpr (kFilter) {
      has_ms = has_ms || (pairs & line) != 0;
      if (space == kNowhere && (spaces & line) != 0)
        space = p + static_cast<std::size_t>(__builtin_ctzll(spaces & line));
    }
    m_before = bits.ms >> 63;
  }
  // A last line with no line end.
  if (start < to) {
    if constexpr (kFilter) {
      Put(o, base + start, space == kNowhere ? 0 : space - start, has_ms);
    } else {
      Put(o, base + start, to - start, true);
    }
  }
  nul = nuls != 0;
  return static_cast<std::size_t>(o - out);
}

#if defined(MSCUT_VECTOR_AVX2)
// With the look at each block inlined, compiled for AVX2.
template <bool kFilter>
MSCUT_AVX2 __attribute__((flatten)) std::size_t CutLinesAvx2(const char* base, std::size_t from,
                                                             std::size_t to, char* out, bool& nul) {
  return CutLines<kFilter, scan::BitsAvx2>(base, from, to, out, nul);
}
#endif

std::size_t CutAny(bool filter, const char* base, std::size_t from, std::size_t to, char* out,
                   bool& nul) {
#if defined(MSCUT_VECTOR_AVX2)
  if (scan::HaveAvx2()) {
    return filter ? CutLinesAvx2<true>(base, from, to, out, nul)
                  : CutLinesAvx2<false>(base, from, to, out, nul);
  }
#endif
  return filter ? CutLines<true, scan::BitsVector>(base, from, to, out, nul)
                : CutLines<false, scan::BitsVector>(base, from, to, out, nul);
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
  // Two of each: one window is cut while the next is read and the last
  // one's lines are written.
  for (int k = 0; k < 2; ++k) {
    if (!in_[k].Resize(size + Bytes::kSlack) ||
        !out_[k].Resize(size * Growth() + pieces * kGap + Bytes::kSlack))
      return false;
  }
  capacity_ = size;
  return true;
}

void LineStream::Plan(Window& window, std::size_t from, std::size_t to) {
  const char* const base = in_[window.buffer].Data();
  const std::size_t size = to - from;
  // On more than one thread, one of them reads and writes.
  const std::size_t most = threads_ > 1 ? threads_ - 1 : 1;
  const std::size_t pieces = std::clamp<std::size_t>(size / shape_.min_piece, 1, most);
  // Each piece begins at the first line start at or after its share's
  // begin: never between a CR and its LF.
  window.begins.assign(pieces + 1, to);
  window.begins[0] = from;
  for (std::size_t k = 1; k < pieces; ++k) {
    const std::size_t share = std::max(from + size / pieces * k, window.begins[k - 1] + 1);
    window.begins[k] = share >= to ? to : LineStart(base, share, to);
  }
  window.made.assign(pieces, 0);
  window.nuls.assign(pieces, 0);
}

std::size_t LineStream::Pieces(const Window& window) { return window.made.size(); }

char* LineStream::OutputOf(const Window& window, std::size_t k) {
  return out_[window.buffer].Data() + (window.begins[k] - window.begins[0]) * Growth() + k * kGap;
}

void LineStream::CutPiece(Window& window, std::size_t k) {
  bool nul = false;
  window.made[k] = CutAny(filter_, in_[window.buffer].Data(), window.begins[k],
                          window.begins[k + 1], OutputOf(window, k), nul);
  window.nuls[k] = nul;
}

bool LineStream::WriteOut(const Window& window, platform::NewBytes& out) {
  for (std::size_t k = 0; k < Pieces(window); ++k) {
    if (window.made[k] != 0 && out.Write(OutputOf(window, k), window.made[k]) != 0) return false;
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
  current_ = 0;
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
    if (window <= kLeastWindow)
      return Fail(kEOutOfMemory, std::string(StandardText(kEOutOfMemory)));
    window = std::max(window / 2, kLeastWindow);
  }
  return Fill(old, in_[current_].Data(), have_);
}

bool LineStream::Fill(platform::OldBytes& old, char* buffer, std::size_t& have) {
  const std::uint64_t size = old.Size();
  // Read each byte once: a byte the system cannot give is an error, never a
  // byte of any value.
  while (have < capacity_ && read_ < size) {
    std::size_t got = 0;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity_ - have, size - read_));
    if (platform::SysError error = old.Read(buffer + have, want, got))
      return Fail(kEReadError, FileMessage("Cannot read file", path_, error));
    if (got == 0) return NotWhole(old);  // it ended before its size
    have += got;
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
  if (std::memchr(in_[current_].Data(), '\0', have_) != nullptr) return HoldsNul(old);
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
  Window* written = nullptr;  // the window whose lines are still to be written
  for (;;) {
    char* const in = in_[current_].Data();
    if (after_cr_ && have_ > start_) {
      if (in[start_] == '\n') ++start_;
      after_cr_ = false;
    }
    const bool last = end_;
    std::size_t whole = have_;
    if (!last) {
      whole = PastLastLineEnd(in, start_, have_);
      if (whole == 0) {
        // One line fills the window: the window grows, as far as memory
        // lets it; a line has no limit but that.
        if (capacity_ > SIZE_MAX / 8 || !Room(capacity_ * 2))
          return Fail(kEOutOfMemory, std::string(StandardText(kEOutOfMemory)));
        if (!Fill(old, in_[current_].Data(), have_)) return false;
        continue;
      }
      // Its LF, if it has one, is the next window's first byte.
      after_cr_ = whole == have_ && in[have_ - 1] == '\r';
    }
    Window& window = windows_[current_];
    window.buffer = current_;
    Plan(window, start_, whole);
    // The part of a line that the next window ends goes first in it.
    const std::size_t next = 1 - current_;
    std::size_t next_have = have_ - whole;
    std::memmove(in_[next].Data(), in + whole, next_have);
    // The last window's lines are written and the next window is read
    // while this one is cut, on threads of their own where there are any.
    bool wrote = true, read = true;
    auto io = [&] {
      wrote = written == nullptr || WriteOut(*written, out);
      if (wrote && !last) read = Fill(old, in_[next].Data(), next_have);
    };
    if (threads_ == 1) {
      for (std::size_t k = 0; k < Pieces(window); ++k) CutPiece(window, k);
      io();
    } else {
      RunPieces(Pieces(window) + 1, [&](std::size_t k) {
        if (k == 0) return io();
        CutPiece(window, k - 1);
      });
    }
    if (!wrote) return false;
    // Found before a byte of the file changes.
    if (std::find(window.nuls.begin(), window.nuls.end(), 1) != window.nuls.end())
      return HoldsNul(old);
    if (!read) return false;
    written = &window;
    if (last) break;
    current_ = next;
    have_ = next_have;
    start_ = 0;
  }
  if (!WriteOut(*written, out)) return false;
  // Bytes that changed while they were read were not read as one state.
  if (!ended_ && !old.End()) return Fail(kEReadError, ChangedWhileRead(path_));
  return true;
}

}  // namespace mscut
