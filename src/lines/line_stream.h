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
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "lines/heap_block.h"
#include "lines/line_cut.h"
#include "platform/replace.h"
#include "platform/sys_error.h"

namespace mscut {

// How the windows are cut: the bytes of each thread's window, how many
// threads (0: one for each processor the process may use, up to a few),
// and the least a piece must hold to be worth a thread of its own.
struct WindowShape {
  std::size_t window = std::size_t{1} << 20;
  unsigned threads = 0;
  std::size_t min_piece = std::size_t{1} << 20;
};

// "Cannot read file "<full path>". <system's text>", and its twins.
std::string FileMessage(std::string_view what, const std::string& path, platform::SysError error);

// "File "<full path>" holds a NUL byte and is not a text file".
std::string NotTextMessage(const std::string& path);

class LineStream final : public platform::NewContent {
 public:
  // The lines of the file at `path`, which the messages name.
  explicit LineStream(std::string path, WindowShape shape = {});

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
  // text; Failure() then says why.
  bool Make(platform::OldBytes& old, platform::NewBytes& out) override;

  // Why Make() gave up, when it was not a write: the kind and message of
  // the error to raise.
  struct Failure {
    ErrorKind kind = kEReadError;
    std::string message;
  };
  const Failure& Why() const { return why_; }

 private:
  bool Fail(ErrorKind kind, std::string message);
  bool NotWhole(platform::OldBytes& old);
  bool HoldsNul(platform::OldBytes& old);
  // Starts reading the old bytes from their first, into a first window.
  bool Start(platform::OldBytes& old);
  // How much larger than a window its output may be: a line that the rule
  // keeps gives no more than it holds (but one byte for a last line with no
  // line end), while every line as it is may double ("\n" to CR LF).
  std::size_t Growth() const { return filter_ ? 1 : 2; }
  // Makes the input windows room for at least `size` bytes, and the output
  // windows room for what they can give. False when the memory cannot be had.
  bool Room(std::size_t size);

  // A window's whole lines, in pieces cut each on a thread of its own.
  struct Window {
    std::size_t buffer = 0;           // which of the two windows
    std::vector<std::size_t> begins;  // where each piece begins, and where the last ends
    std::vector<std::size_t> made;    // the size of each piece's lines as written
    std::vector<char> nuls;           // whether each piece holds a NUL byte
  };
  // Cuts [from, to) of the window into pieces at line starts.
  void Plan(Window& window, std::size_t from, std::size_t to);
  static std::size_t Pieces(const Window& window);
  char* OutputOf(const Window& window, std::size_t k);
  void CutPiece(Window& window, std::size_t k);
  // Writes the pieces' lines in order. False when a write failed.
  bool WriteOut(const Window& window, platform::NewBytes& out);
  // Reads on into a window until it is full or the bytes are all read.
  bool Fill(platform::OldBytes& old, char* buffer, std::size_t& have);

  // A line longer than a window: the window does not grow for it. What the
  // rule needs of it is carried from window to window, and once it ends,
  // the part the rule keeps is read again from the old bytes and written.
  struct LongLine {
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};
    bool open = false;            // a long line is being read
    std::uint64_t begin = 0;      // where it begins in the old bytes
    std::uint64_t length = 0;     // its bytes read so far
    std::uint64_t space = kNone;  // where its first space is, from its begin
    bool ms = false;              // "ms" is in it
    bool after_m = false;         // its last byte read is an 'm'
  };
  // Takes bytes [from, to) of the window into the long line. False when
  // they hold a NUL byte.
  bool TakeLong(const char* in, std::size_t from, std::size_t to);
  // The long line ended: writes what the rule leaves of it.
  bool EndLong(platform::OldBytes& old, platform::NewBytes& out);

  std::string path_;
  WindowShape shape_;
  bool filter_ = false;
  scan::Cut cut_;  // the loop that cuts, as filter_ says
  Failure why_;
  HeapBlock in_[2], out_[2];
  Window windows_[2];
  std::size_t current_ = 0;   // the window being read or cut
  std::size_t capacity_ = 0;  // of the input window, past which lies slack
  // The reading: bytes read, bytes in the window, where its first line
  // begins, whether the last window ended in a CR (whose LF may begin this
  // one), whether all is read, and whether Begin() read the window ahead.
  std::uint64_t read_ = 0;
  std::size_t have_ = 0;
  std::size_t start_ = 0;
  bool after_cr_ = false;
  bool end_ = false;
  bool ended_ = false;  // End() was told
  bool primed_ = false;
  unsigned threads_ = 1;  // that this reading runs on
  LongLine long_;
};

}  // namespace mscut
