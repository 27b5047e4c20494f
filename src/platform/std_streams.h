// The process's standard streams (input, output, error) as raw bytes: no
// run-time library stands between the run and them. The console front end
// (src/console/) writes its messages and reads its wait through these.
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
// stream that was closed stays closed to the run (on Linux, it is given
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

// An I/O error number as the error report gives it. `in_report_table`: `code`
// is in the report's own numbering, the one its table of messages ("File not
// found", "Disk full", ...) is written in; otherwise `code` is the system's
// own number, which the report prints as "I/O error <code>". Windows'
// numbers are the report's; Linux maps the errors that have a
// number there, and leaves the rest as they are.
struct IoCode {
  int code = 0;
  bool in_report_table = false;
};
IoCode ToIoCode(SysError error);

}  // namespace mscut::platform
