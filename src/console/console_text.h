// Standard output and input as the run uses them: text written through a
// 128-byte buffer, and one line read and thrown away.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mscut {

// The report's text for a failed console write or read, by its code.
std::string InOutMessage(int code, bool in_report_table);

class ConsoleOutput {
 public:
  static constexpr std::size_t kBufferSize = 128;

  // Writes one message and its closing CR LF. A console gets it at once;
  // a file or a pipe gets it in whole blocks as the buffer fills, and the
  // rest at the end. Raises EInOutError when standard output is not open or
  // a write of the buffer fails.
  void WriteLine(std::string_view text);

  // Writes out what the buffer still holds; returns false when that fails.
  bool Flush();

 private:
  void Put(std::string_view text);
  void WriteBuffer();

  char buffer_[kBufferSize] = {};
  std::size_t used_ = 0;
  bool opened_ = false;
  bool console_ = false;
};

// The process's standard output.
ConsoleOutput& StdOut();

// Reads one line from standard input and discards it, with whatever the last
// block read held beyond it: the line ends at LF, at a Ctrl-Z byte or at the
// end of input. Raises EInOutError when standard input is not open or a read
// fails.
void ReadLineAndDiscard();

}  // namespace mscut
