// A file's lines as they stream from its old bytes to its new ones, a window
// of whole lines at a time, in memory that does not grow with the file.
//
// Each window's lines are found, judged by the rule and written out with CR
// LF in one scan of its blocks (scan::CutKept), with no list of them, on a
// few threads: one reads the next window and writes the last one's lines
// while the others cut this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/error.h"
#include "lines/heap_block.h"
#include "lines/line_cut.h"
#include "lines/window_reader.h"
#include "platform/replace.h"
#include "platform/sys_error.h"

namespace mscut {

// How the windows are cut: the bytes of each thread's window, how many
// threads (0: one for each processor the process may use, up to a few),
// and the least a piece must hold to be worth a thread of its own.
//
// 1 MiB: large enough that a read and a write per window cost little next
// to the bytes they carry, and that a piece is worth waking a thread for;
// small enough that the windows of a few threads, in and out, take a few
// MiB of memory, whatever the file's size.
struct WindowShape {
  std::size_t window = std::size_t{1} << 20;
  unsigned threads = 0;
  std::size_t min_piece = std::size_t{1} << 20;
};

class LineStream final : public platform::NewContent {
 public:
  explicit LineStream(WindowShape shape = {});

  // From here on, only the lines that the rule keeps, each cut as it says;
  // before, every line as it is.
  void Filter();
  bool Filtered() const { return filter_; }

  // Reads the first window ahead, so that what cannot be read as text in
  // it is told before anything is opened for writing. False, with Why(),
  // when it cannot be.
  bool Begin(platform::OldBytes& old);

  // Reads the old bytes in windows and writes each window's lines. False
  // when a write failed, or when the old bytes could not be taken whole as
  // text; Why() then says why.
  bool Make(platform::OldBytes& old, platform::NewBytes& out) override;

  // Why Make() gave up, when it was not a write.
  enum class Cause {
    kNone,              // none of its own: a write failed, which its sink tells
    kReadFailed,        // a read failed with the system's error
    kChangedWhileRead,  // the bytes changed while they were read
    kNotWhole,          // they end before their size or go on past it
    kNotText,           // they hold a NUL byte
    kOutOfMemory,       // not even the least windows could be had
  };
  struct Failure {
    Cause cause = Cause::kNone;
    platform::SysError error = 0;  // for kReadFailed
    ErrorKind Kind() const { return cause == Cause::kOutOfMemory ? kEOutOfMemory : kEReadError; }
  };
  const Failure& Why() const { return why_; }

 private:
  bool Fail(Cause cause, platform::SysError error = 0);
  // Whether a read of the old bytes went well; Why() says how it did not.
  bool ReadWell(const platform::OldBytes::WindowRead& read, platform::OldBytes& old);
  bool NotWhole(platform::OldBytes& old);
  bool HoldsNul(platform::OldBytes& old);
  // Starts reading the old bytes from their first, into a first window.
  bool Start(platform::OldBytes& old);
  // How much larger than a window its output may be: a line that the rule
  // keeps gives no more than it holds (but one byte for a last line with no
  // line end), while every line as it is may double ("\n" to CR LF).
  std::size_t Growth() const { return filter_ ? 1 : 2; }
  // Makes the windows room for `size` bytes in, and their output room for
  // what they can give. False when the memory cannot be had.
  bool Room(std::size_t size);

  // A window's whole lines, in pieces cut each on a thread of its own.
  struct Pieces {
    std::size_t window = 0;           // which of the reader's two windows
    std::vector<std::size_t> begins;  // where each piece begins, and where the last ends
    std::vector<std::size_t> made;    // the size of each piece's lines as written
    std::vector<char> nuls;           // whether each piece holds a NUL byte
    std::size_t Count() const { return made.size(); }
  };
  // Cuts the whole lines of a window into pieces at line starts.
  void Plan(Pieces& pieces, const WindowReader::Span& lines);
  char* OutputOf(const Pieces& pieces, std::size_t k);
  void CutPiece(Pieces& pieces, std::size_t k);
  // Writes the pieces' lines in order. False when a write failed.
  bool WriteOut(const Pieces& pieces, platform::NewBytes& out);
  // The long line ended: writes what the rule leaves of it.
  bool EndLong(platform::OldBytes& old, platform::NewBytes& out);

  WindowShape shape_;
  bool filter_ = false;
  scan::Cut cut_;  // the loop that cuts, as filter_ says
  Failure why_;
  WindowReader reader_;
  HeapBlock out_[2];      // each window's lines as written
  Pieces pieces_[2];      // each window's plan
  unsigned threads_ = 1;  // that this reading runs on
  // Begin() read the first window ahead, for Make() to go on from.
  bool read_ahead_ = false;
  // The old bytes were read whole in the first window, and found then to
  // be as they were opened: their reading is over.
  bool over_at_first_ = false;
};

}  // namespace mscut
