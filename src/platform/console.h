// The standard streams, as raw bytes: no run-time library stands between the
// run and them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/sys_error.h"

namespace mscut::platform {

enum class StdStream { kInput, kOutput, kError };

// False when the stream is closed, or of no type that can be read or written.
bool StdStreamOpen(StdStream stream);

// Takes the standard streams as they are when the run starts, so that a
// stream that was closed stays closed to the run (on POSIX, it is given
// /dev/null, so that no file opened later takes its number). Called by
// Startup().
void TakeStandardStreams();

// True when the stream is a character device (a console or terminal).
bool StdStreamIsConsole(StdStream stream);

// Writes all bytes to standard output or standard error.
SysError WriteStd(StdStream stream, const char* data, std::size_t size);

// Reads up to n bytes from standard input, waiting for them even where the
// input was left non-blocking; got is 0 at the end of input (a broken pipe
// counts as the end).
SysError ReadStdInput(char* buffer, std::size_t n, std::size_t& got);

// The report's text as standard error should get it (ANSI to OEM on Windows).
std::string ToConsoleCodePage(std::string_view text);

// An I/O error number as the error report gives it: `code` in the report's
// own numbering (the one the console's table of messages is written in)
// when `report_numbering`, otherwise the system's own number, which the
// report prints as it is. Windows' numbers are the report's; a POSIX system
// maps the errors that have a number there.
struct IoCode {
  int code = 0;
  bool report_numbering = false;
};
IoCode ToIoCode(SysError error);

}  // namespace mscut::platform
