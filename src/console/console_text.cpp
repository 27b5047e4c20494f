/*
 * Collects output in a fixed buffer, drains one input line and words I/O failures. WriteLine
 * checks the stream until it has opened once, then sends text through Put, which calls WriteBuffer
 * whenever the buffer fills. Bytes for a file or pipe can stay pending after WriteLine, so Flush
 * must run before the process ends.
 */
#include "console/console_text.h"

#include <cstring>

#include "common/error.h"
#include "platform/std_streams.h"

namespace mscut {

namespace {

// The codes for a standard stream that cannot be opened.
constexpr int kInputNotOpen = 104;
constexpr int kOutputNotOpen = 105;

struct NamedCode {
  int code;
  const char* text;
};

constexpr NamedCode kNamedCodes[] = {
    {2, "File not found"},          {3, "Invalid filename"},          {4, "Too many open files"},
    {5, "File access denied"},      {100, "Read beyond end of file"}, {101, "Disk full"},
    {106, "Invalid numeric input"},
};

}  // namespace

std::string InOutMessage(int code, bool in_report_table) {
  if (in_report_table) {
    for (const NamedCode& named : kNamedCodes) {
      if (named.code == code) return named.text;
    }
  }
  // Code 104 is not in the table, so it gives "I/O error 104" even when in_report_table is true.
  return "I/O error " + std::to_string(code);
}

ConsoleOutput& StdOut() {
  static ConsoleOutput output;
  return output;
}

void ConsoleOutput::WriteLine(std::string_view text) {
  if (!opened_) {
    if (!platform::StdStreamOpen(platform::StdStream::kOutput)) {
      Raise(kEInOutError, InOutMessage(kOutputNotOpen, true));
    }
    console_ = platform::StdStreamIsConsole(platform::StdStream::kOutput);
    opened_ = true;
  }
  Put(text);
  Put("\r\n");
  if (console_ && used_ != 0) WriteBuffer();
}

void ConsoleOutput::Put(std::string_view text) {
  while (!text.empty()) {
    // With 120 bytes held and 20 to add, 8 fill the block, which is written, and 12 start the
    // next. used_ is below 128 here, so n is never 0.
    std::size_t n = std::min(text.size(), kBufferSize - used_);
    std::memcpy(buffer_ + used_, text.data(), n);
    used_ += n;
    text.remove_prefix(n);
    if (used_ == kBufferSize) WriteBuffer();
  }
}

void ConsoleOutput::WriteBuffer() {
  platform::SysError error = platform::WriteStd(platform::StdStream::kOutput, buffer_, used_);
  // Reset before raising, so the handler's later Flush does not send the failed block again.
  used_ = 0;
  if (error != 0) {
    platform::IoCode io = platform::ToIoCode(error);
    Raise(kEInOutError, InOutMessage(io.code, io.in_report_table));
  }
}

bool ConsoleOutput::Flush() {
  if (used_ == 0) return true;
  // Failure is returned, not raised: RunGuarded's handler calls this, and a throw there would
  // escape it.
  bool ok = platform::WriteStd(platform::StdStream::kOutput, buffer_, used_) == 0;
  used_ = 0;
  return ok;
}

void ReadLineAndDiscard() {
  if (!platform::StdStreamOpen(platform::StdStream::kInput))
    Raise(kEInOutError, InOutMessage(kInputNotOpen, true));
  char block[ConsoleOutput::kBufferSize];
  for (;;) {
    std::size_t got = 0;
    if (platform::SysError error = platform::ReadStdInput(block, sizeof block, got)) {
      platform::IoCode io = platform::ToIoCode(error);
      Raise(kEInOutError, InOutMessage(io.code, io.in_report_table));
    }
    if (got == 0) return;
    for (std::size_t i = 0; i < got; ++i) {
      if (block[i] == '\n' || block[i] == '\x1a') return;
    }
  }
}

}  // namespace mscut
