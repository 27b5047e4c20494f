#include "lines/line_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "lines/line_scan.h"
#include "lines/pieces.h"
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
#if defined(MSCUT_VECTOR_AVX2)
  if (scan::HaveAvx2()) return kept ? scan::CutAvx2<true> : scan::CutAvx2<false>;
#endif
  return kept ? scan::CutVector<true> : scan::CutVector<false>;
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

std::string NotTextMessage(const std::string& path) {
  return "File \"" + platform::FullPathForMessage(path) +
         "\" holds a NUL byte and is not a text file";
}

LineStream::LineStream(std::string path, WindowShape shape)
    : path_(std::move(path)), shape_(shape), cut_(PickCut(false)) {
  if (shape_.threads == 0) shape_.threads = std::min(platform::UsableProcessors(), kMostThreads);
  shape_.window = std::max<std::size_t>(shape_.window, 1);
  shape_.min_piece = std::max<std::size_t>(shape_.min_piece, 1);
}

void LineStream::Filter() {
  filter_ = true;
  cut_ = PickCut(true);
}

bool LineStream::Fail(ErrorKind kind, std::string message) {
  why_ = {kind, std::move(message)};
  return false;
}

bool LineStream::Room(std::size_t size) {
  const std::size_t pieces = threads_;
  if (size > (SIZE_MAX - scan::kSlack) / 4 - pieces * kGap) return false;
  // Two of each: one window is cut while the next is read and the last
  // one's lines are written.
  for (int k = 0; k < 2; ++k) {
    if (!in_[k].Resize(size + scan::kSlack) ||
        !out_[k].Resize(size * Growth() + pieces * kGap + scan::kSlack))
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
  window.made[k] = cut_(in_[window.buffer].Data(), window.begins[k], window.begins[k + 1],
                        OutputOf(window, k), nul);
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
  return Fail(kEReadError, NotTextMessage(path_));
}

bool LineStream::Start(platform::OldBytes& old) {
  read_ = 0;
  have_ = 0;
  start_ = 0;
  long_ = LongLine{};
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
  if (end_) return true;
  const platform::OldBytes::WindowRead window = old.ReadWindow(buffer + have, capacity_ - have);
  if (window.error != 0)
    return Fail(kEReadError, FileMessage("Cannot read file", path_, window.error));
  // A file that ended before its size, grew while it was read, or a pseudo
  // file whose size reads 0 but which yields data, was not read whole.
  if (!window.whole) return NotWhole(old);
  have += window.got;
  read_ += window.got;
  end_ = window.ended;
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

bool LineStream::TakeLong(const char* in, std::size_t from, std::size_t to) {
  const char* const bytes = in + from;
  const std::size_t size = to - from;
  if (size == 0) return true;
  if (std::memchr(bytes, '\0', size) != nullptr) return false;
  if (long_.space == LongLine::kNone) {
    if (const void* space = std::memchr(bytes, ' ', size))
      long_.space =
          long_.length + static_cast<std::uint64_t>(static_cast<const char*>(space) - bytes);
  }
  // An 'm' at the end of the last window's part and an 's' at the start of
  // this one are "ms" too.
  long_.ms = long_.ms || (long_.after_m && bytes[0] == 's') ||
             std::string_view(bytes, size).find("ms") != std::string_view::npos;
  long_.after_m = bytes[size - 1] == 'm';
  long_.length += size;
  return true;
}

bool LineStream::EndLong(platform::OldBytes& old, platform::NewBytes& out) {
  long_.open = false;
  if (filter_ && !long_.ms) return true;
  // Kept whole before the rule is on; by the rule, its part before its
  // first space, which is none where it has no space.
  const std::uint64_t keep =
      !filter_ ? long_.length : (long_.space == LongLine::kNone ? 0 : long_.space);
  // The other input window is free: no window is being read or cut.
  char* const buffer = in_[1 - current_].Data();
  for (std::uint64_t done = 0; done < keep;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, keep - done));
    std::size_t got = 0;
    if (platform::SysError error = old.ReadAt(long_.begin + done, buffer, want, got))
      return Fail(kEReadError, FileMessage("Cannot read file", path_, error));
    if (got == 0) return NotWhole(old);
    if (out.Write(buffer, got) != 0) return false;
    done += got;
  }
  return out.Write("\r\n", 2) == 0;
}

bool LineStream::Make(platform::OldBytes& old, platform::NewBytes& out) {
  // Goes on from the first window when these are the bytes it came from,
  // and starts anew from any others (the copy of the old bytes).
  const bool goes_on = primed_ && old.Taken() == read_;
  primed_ = false;
  if (!goes_on) {
    threads_ = shape_.threads;
    if (!Start(old)) return false;
  }
  // The threads that cut, started once for all the windows: none for a
  // file read whole in its first window, which has nothing left to read
  // beside its cut, and no more than its pieces for a small one.
  const std::uint64_t pieces = std::max<std::uint64_t>(old.Size() / shape_.min_piece, 1);
  Crew crew(end_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(threads_ - 1, pieces)));
  Window* written = nullptr;  // the window whose lines are still to be written
  for (;;) {
    char* const in = in_[current_].Data();
    if (after_cr_ && have_ > start_) {
      if (in[start_] == '\n') ++start_;
      after_cr_ = false;
    }
    const bool last = end_;
    if (long_.open) {
      // The long line ends at its first line end in this window, or at the
      // end of the bytes.
      std::size_t stop = start_;
      while (stop < have_ && in[stop] != '\n' && in[stop] != '\r') ++stop;
      if (stop == have_ && !last) {
        if (!TakeLong(in, start_, have_)) return HoldsNul(old);
        have_ = start_ = 0;
        if (!Fill(old, in, have_)) return false;
        continue;
      }
      if (!TakeLong(in, start_, stop)) return HoldsNul(old);
      if (!EndLong(old, out)) return false;
      start_ = stop;
      if (stop < have_) {
        // Its LF, if it has one, may be the next window's first byte.
        after_cr_ = in[stop] == '\r';
        ++start_;
      }
      continue;
    }
    if (!last && start_ == have_) {
      // Nothing left in the window: the next bytes take its place.
      have_ = start_ = 0;
      if (!Fill(old, in, have_)) return false;
      continue;
    }
    std::size_t whole = have_;
    if (!last) {
      whole = PastLastLineEnd(in, start_, have_);
      if (whole == 0) {
        // One line fills the window, and goes on past it: the window does
        // not grow for it. The lines before it are written first.
        if (written != nullptr && !WriteOut(*written, out)) return false;
        written = nullptr;
        long_ = LongLine{};
        long_.open = true;
        long_.begin = read_ - have_ + start_;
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
    if (crew.Threads() == 1) {
      for (std::size_t k = 0; k < Pieces(window); ++k) CutPiece(window, k);
      io();
    } else {
      crew.Run(Pieces(window) + 1, [&](std::size_t k) {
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
  if (written != nullptr && !WriteOut(*written, out)) return false;
  // Bytes that changed while they were read were not read as one state.
  if (!ended_ && !old.End()) return Fail(kEReadError, ChangedWhileRead(path_));
  return true;
}

}  // namespace mscut
