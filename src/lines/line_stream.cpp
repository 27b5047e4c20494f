#include "lines/line_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "lines/crew.h"
#include "lines/line_scan.h"
#include "platform/file.h"
#include "platform/machine.h"

namespace mscut {

namespace {

// Room between two pieces' output: a piece gives at most one byte more
// than it holds (a last line with no line end), and its cut writes a little
// past what it gives.
constexpr std::size_t kGap = scan::kSlack + 2;
static_assert(kGap >= scan::kCutReach + 2);
// The threads of a file's reading by default, where the processors allow:
// one reads and writes, the rest cut, each faster than the reading and
// writing goes. More would add no speed, only their windows' memory and
// the system's work for their pages.
constexpr unsigned kMostThreads = 4;
// The smallest window that short memory leaves.
constexpr std::size_t kLeastWindow = std::size_t{64} << 10;

// The one place that picks the loop of the cut: the fastest that the
// processor has.
scan::Cut PickCut(bool kept) {
  const scan::CutLoop fastest = scan::CutLoops().front();
  return kept ? fastest.kept : fastest.every;
}

// The first line start in [at, stop), or stop.
std::size_t LineStart(const char* text, std::size_t at, std::size_t stop) {
  for (std::size_t p = at; p < stop; ++p) {
    const char before = text[p - 1];
    if (before == '\n' || (before == '\r' && text[p] != '\n')) return p;
  }
  return stop;
}

}  // namespace

LineStream::LineStream(WindowShape shape) : shape_(shape), cut_(PickCut(false)) {
  if (shape_.threads == 0) shape_.threads = std::min(platform::UsableProcessors(), kMostThreads);
  shape_.window = std::max<std::size_t>(shape_.window, 1);
  shape_.min_piece = std::max<std::size_t>(shape_.min_piece, 1);
}

void LineStream::Filter() {
  filter_ = true;
  cut_ = PickCut(true);
}

bool LineStream::Fail(Cause cause, platform::SysError error) {
  why_ = {cause, error};
  return false;
}

bool LineStream::Room(std::size_t size) {
  const std::size_t pieces = threads_;
  if (size > (SIZE_MAX - scan::kSlack) / 4 - pieces * kGap) return false;
  // Two of each: one window is cut while the next is read and the last
  // one's lines are written.
  if (!reader_.Reserve(size, scan::kSlack)) return false;
  for (HeapBlock& out : out_) {
    if (!out.Resize(size * Growth() + pieces * kGap + scan::kSlack)) return false;
  }
  return true;
}

void LineStream::Plan(Pieces& pieces, const WindowReader::Span& lines) {
  const char* const base = reader_.Data(lines.window);
  const std::size_t from = lines.from, to = lines.to, size = to - from;
  // On more than one thread, one of them reads and writes.
  const std::size_t most = threads_ > 1 ? threads_ - 1 : 1;
  const std::size_t count = std::clamp<std::size_t>(size / shape_.min_piece, 1, most);
  pieces.window = lines.window;
  // Each piece begins at the first line start at or after its share's
  // begin: never between a CR and its LF.
  pieces.begins.assign(count + 1, to);
  pieces.begins[0] = from;
  for (std::size_t k = 1; k < count; ++k) {
    const std::size_t share = std::max(from + size / count * k, pieces.begins[k - 1] + 1);
    pieces.begins[k] = share >= to ? to : LineStart(base, share, to);
  }
  pieces.made.assign(count, 0);
  pieces.nuls.assign(count, 0);
}

char* LineStream::OutputOf(const Pieces& pieces, std::size_t k) {
  return out_[pieces.window].Data() + (pieces.begins[k] - pieces.begins[0]) * Growth() + k * kGap;
}

void LineStream::CutPiece(Pieces& pieces, std::size_t k) {
  bool nul = false;
  pieces.made[k] = cut_(reader_.Data(pieces.window), pieces.begins[k], pieces.begins[k + 1],
                        OutputOf(pieces, k), nul);
  pieces.nuls[k] = nul;
}

bool LineStream::WriteOut(const Pieces& pieces, platform::NewBytes& out) {
  for (std::size_t k = 0; k < pieces.Count(); ++k) {
    if (pieces.made[k] != 0 && out.Write(OutputOf(pieces, k), pieces.made[k]) != 0) return false;
  }
  return true;
}

bool LineStream::ReadWell(const platform::OldBytes::WindowRead& read, platform::OldBytes& old) {
  if (read.error != 0) return Fail(Cause::kReadFailed, read.error);
  // A file that ended before its size, grew while it was read, or a pseudo
  // file whose size reads 0 but which yields data, was not read whole.
  if (!read.whole) return NotWhole(old);
  return true;
}

bool LineStream::NotWhole(platform::OldBytes& old) {
  // Either it was written to meanwhile, or its size never told its length
  // (a pseudo file in /proc or /sys): what was not read would be lost.
  if (!old.End()) return Fail(Cause::kChangedWhileRead);
  return Fail(Cause::kNotWhole);
}

bool LineStream::HoldsNul(platform::OldBytes& old) {
  // A NUL byte means a binary or UTF-16 file, which the rule would wipe out.
  if (!over_at_first_ && !old.End()) return Fail(Cause::kChangedWhileRead);
  return Fail(Cause::kNotText);
}

bool LineStream::Start(platform::OldBytes& old) {
  reader_.Rewind();
  over_at_first_ = false;
  const std::uint64_t size = old.Size();
  std::size_t window =
      shape_.window <= SIZE_MAX / threads_ ? shape_.window * threads_ : SIZE_MAX / 4;
  // A small file takes no more memory than it needs; in short memory, the
  // windows are smaller.
  window =
      static_cast<std::size_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(window, size), 1));
  while (!Room(window)) {
    if (window <= kLeastWindow) return Fail(Cause::kOutOfMemory);
    window = std::max(window / 2, kLeastWindow);
  }
  return ReadWell(reader_.Fill(old), old);
}

bool LineStream::Begin(platform::OldBytes& old) {
  read_ahead_ = false;
  threads_ = shape_.threads;
  if (!Start(old)) return false;
  if (std::memchr(reader_.First(), '\0', reader_.FirstSize()) != nullptr) return HoldsNul(old);
  if (reader_.AllRead()) {
    if (!old.End()) return Fail(Cause::kChangedWhileRead);
    over_at_first_ = true;
  }
  read_ahead_ = true;
  return true;
}

bool LineStream::EndLong(platform::OldBytes& old, platform::NewBytes& out) {
  const LongLine& line = reader_.Long();
  if (filter_ && !line.ms) return true;
  // Kept whole before the rule is on; by the rule, its part before its
  // first space, which is none where it has no space.
  const std::uint64_t keep =
      !filter_ ? line.length : (line.space == LongLine::kNone ? 0 : line.space);
  char* const buffer = reader_.Spare();
  for (std::uint64_t done = 0; done < keep;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(reader_.Size(), keep - done));
    std::size_t got = 0;
    if (platform::SysError error = old.ReadAt(line.begin + done, buffer, want, got))
      return Fail(Cause::kReadFailed, error);
    if (got == 0) return NotWhole(old);
    if (out.Write(buffer, got) != 0) return false;
    done += got;
  }
  return out.Write("\r\n", 2) == 0;
}

bool LineStream::Make(platform::OldBytes& old, platform::NewBytes& out) {
  // Goes on from the first window when these are the bytes it came from,
  // and starts anew from any others (the copy of the old bytes).
  const bool goes_on = read_ahead_ && old.Taken() == reader_.Read();
  read_ahead_ = false;
  if (!goes_on) {
    threads_ = shape_.threads;
    if (!Start(old)) return false;
  }
  // The threads that cut, started once for all the windows: none for a
  // file read whole in its first window, which has nothing left to read
  // beside its cut, and no more than its pieces for a small one.
  const std::uint64_t most = std::max<std::uint64_t>(old.Size() / shape_.min_piece, 1);
  Crew crew(reader_.AllRead()
                ? 0
                : static_cast<std::size_t>(std::min<std::uint64_t>(threads_ - 1, most)));
  const Pieces* written = nullptr;  // the window whose lines are still to be written
  for (;;) {
    switch (reader_.Next(old)) {
      case WindowReader::Found::kLines:
        break;
      case WindowReader::Found::kLongLineBegins:
        // The lines before it are written first.
        if (written != nullptr && !WriteOut(*written, out)) return false;
        written = nullptr;
        continue;
      case WindowReader::Found::kLongLineEnds:
        if (!EndLong(old, out)) return false;
        continue;
      case WindowReader::Found::kNul:
        return HoldsNul(old);
      case WindowReader::Found::kReadFailed:
        return ReadWell(reader_.Failed(), old);
    }
    const WindowReader::Span& lines = reader_.Lines();
    Pieces& pieces = pieces_[lines.window];
    Plan(pieces, lines);
    // The last window's lines are written and the next window is read
    // while this one is cut, on threads of their own where there are any.
    bool wrote = true;
    platform::OldBytes::WindowRead read;
    auto io = [&] {
      wrote = written == nullptr || WriteOut(*written, out);
      if (wrote && !lines.last) read = reader_.FillNext(old);
    };
    if (crew.Threads() == 1) {
      for (std::size_t k = 0; k < pieces.Count(); ++k) CutPiece(pieces, k);
      io();
    } else {
      // The reads and writes are piece 0, which runs on the caller's thread
      // in every round; the cut's pieces follow it.
      crew.Run(pieces.Count() + 1, [&](std::size_t k) {
        if (k == 0) return io();
        CutPiece(pieces, k - 1);
      });
    }
    if (!wrote) return false;
    // Found before a byte of the file changes.
    if (std::find(pieces.nuls.begin(), pieces.nuls.end(), 1) != pieces.nuls.end())
      return HoldsNul(old);
    if (!ReadWell(read, old)) return false;
    written = &pieces;
    if (lines.last) break;
    reader_.Turn();
  }
  if (written != nullptr && !WriteOut(*written, out)) return false;
  // Bytes that changed while they were read were not read as one state.
  if (!over_at_first_ && !old.End()) return Fail(Cause::kChangedWhileRead);
  return true;
}

}  // namespace mscut
