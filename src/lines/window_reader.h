// The reading of a file's old bytes into windows of whole lines.
//
// Two windows take turns: the lines of one are cut while the next is read
// into the other. The part of a line that a window ends goes first in the
// next, and a CR that ends one is carried over to meet its LF. A line
// longer than a window does not grow it: what the rule needs of it is
// carried from window to window, and its kept part is read again from the
// old bytes once it ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lines/heap_block.h"
#include "platform/old_bytes.h"

namespace mscut {

// What the rule needs of a line longer than a window.
struct LongLine {
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::uint64_t begin = 0;      // where it begins in the old bytes
  std::uint64_t length = 0;     // its bytes read so far
  std::uint64_t space = kNone;  // where its first space is, from its begin
  bool ms = false;              // "ms" is in it
  bool after_m = false;         // its last byte read is an 'm', which an 's' may follow
};

class WindowReader {
 public:
  // Makes both windows room for `size` bytes, and the slack that the cut
  // reads past a window's end. False when the memory cannot be had.
  [[nodiscard]] bool Reserve(std::size_t size, std::size_t slack);

  // Back to the first old byte, with nothing read.
  void Rewind();

  // Reads on into the window being taken from until it is full or every
  // old byte is in.
  platform::OldBytes::WindowRead Fill(platform::OldBytes& old);

  // What Next() found.
  enum class Found {
    kLines,           // whole lines: Lines() says where they are
    kLongLineBegins,  // a line that goes on past its window; no lines are taken
    kLongLineEnds,    // that line ended: Long() says what the rule needs of it
    kNul,             // a NUL byte in a long line
    kReadFailed,      // Failed() says how
  };
  // Goes on to the next whole lines, reading on where a window is used up
  // or a long line goes on. The part of a line that ends the window is
  // moved to the start of the other one, ready for FillNext().
  Found Next(platform::OldBytes& old);

  // Whole lines in a window.
  struct Span {
    std::size_t window = 0;  // which of the two windows
    std::size_t from = 0;    // where they begin in it
    std::size_t to = 0;      // and where they end
    bool last = false;       // the old bytes end with them
  };
  const Span& Lines() const { return lines_; }
  const char* Data(std::size_t window) const { return windows_[window].Data(); }

  // Reads on into the other window, after the part of a line moved there,
  // while the lines of this one are cut.
  platform::OldBytes::WindowRead FillNext(platform::OldBytes& old);
  // The other window becomes the one that lines are taken from.
  void Turn();

  const LongLine& Long() const { return long_; }
  // The window that no one reads or cuts while a long line's kept part is
  // read again into it, and its size.
  char* Spare() { return windows_[1 - current_].Data(); }
  std::size_t Size() const { return size_; }

  // The bytes read into the current window, before any line is taken.
  const char* First() const { return windows_[current_].Data(); }
  std::size_t FirstSize() const { return have_; }
  // Every old byte is read.
  bool AllRead() const { return all_read_; }
  // How many old bytes are read.
  std::uint64_t Read() const { return read_; }
  // Why the last read failed.
  const platform::OldBytes::WindowRead& Failed() const { return failed_; }

 private:
  platform::OldBytes::WindowRead FillInto(platform::OldBytes& old, std::size_t window,
                                          std::size_t& have);
  // Takes bytes [from, to) of the current window into the long line.
  // False when they hold a NUL byte.
  bool TakeLong(std::size_t from, std::size_t to);

  HeapBlock windows_[2];
  std::size_t size_ = 0;       // of each window, past which lies the slack
  std::size_t current_ = 0;    // the window lines are taken from
  std::size_t have_ = 0;       // bytes read into it
  std::size_t start_ = 0;      // where its next line begins
  std::size_t next_have_ = 0;  // bytes moved or read into the other window
  std::uint64_t read_ = 0;     // old bytes read in all
  bool after_cr_ = false;      // the bytes taken so far end in a CR, whose LF may come next
  bool all_read_ = false;      // every old byte is read, and a look past their end found none
  bool in_long_ = false;       // a long line is being read
  LongLine long_;
  Span lines_;  // the whole lines that Next() took
  platform::OldBytes::WindowRead failed_;
};

}  // namespace mscut
