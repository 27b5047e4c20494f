// The one narrow interface between mscut and the operating system.
//
// Everything that differs between POSIX and Windows lives behind these
// functions; platform_posix.cpp and platform_windows.cpp implement them.
// Nothing here raises mscut's errors: failures come back as the system's own
// error number (errno on POSIX, GetLastError() on Windows), and the caller
// decides which error they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mscut::platform {

// The system's error number; 0 means success.
using SysError = int;

// Called once, first thing in main. Keeps the arguments for Arguments(),
// makes a closed standard stream harmless (so that no file opened later can
// take its place) and stops a closed pipe from killing the process.
void Startup(int argc, char** argv);

// The words of the command line after the program's own name, with empty
// words left out. A path in it is in the form the file functions below take.
std::vector<std::string> Arguments();

// The bytes that stand for a path in a message: the path as the user gave
// it (on Windows, in the ANSI code page).
std::string PathForMessage(const std::string& path);

// The path joined to the current directory with '.', '..' and repeated
// separators folded by its text alone, links not resolved; in message form.
std::string FullPathForMessage(const std::string& path);

// The system's text for an error number, trimmed of trailing bytes 0x00 to
// 0x20 and periods; empty when the system has none.
std::string SystemErrorText(SysError error);

// True when the path names an existing entry that is not a directory
// (symbolic links followed).
bool FileExists(const std::string& path);

// The program's own file name, without its directory.
std::string ProgramName();

// The offset of a code address from the start of the program's image.
std::uintptr_t ImageOffset(const void* address);

// The report's text as standard error should get it (ANSI to OEM on Windows).
std::string ToConsoleCodePage(std::string_view text);

// Memory for a file's bytes and its table of lines: possibly large, and
// filled once from start to end, so the system may back it with large
// pages. nullptr when there is not enough.
void* AllocateLarge(std::size_t size);
// Grows or shrinks a block, keeping its contents; nullptr when there is not
// enough memory, and the block is then unchanged.
void* ResizeLarge(void* block, std::size_t old_size, std::size_t new_size);
void FreeLarge(void* block, std::size_t size);

// A file's bytes mapped into memory in place of a copy read into a buffer,
// with readable slack after them. Writes to it stay private. Should the file
// shrink while it is mapped, its lost pages read as zeros instead of ending
// the process; Intact() then says false, as it does once the file was
// written to since it was mapped.
class MappedView {
 public:
  MappedView() = default;
  MappedView(MappedView&& other) noexcept;
  MappedView& operator=(MappedView&& other) noexcept;
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;
  ~MappedView();

  char* Data() const { return static_cast<char*>(base_); }
  bool Mapped() const { return base_ != nullptr; }
  bool Intact() const;

 private:
  friend class ReadFile;
  void Release();

  void* base_ = nullptr;
  std::size_t length_ = 0;  // mapped, slack included
  std::intptr_t handle_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t written_ = 0;  // the file's modification time when mapped
};

// A file opened for reading, closed when the object goes away.
class ReadFile {
 public:
  ReadFile() = default;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile();

  // Opens an existing file for reading; others may read it but not write it
  // while it is open (where the system can say so). Only a regular file is
  // opened: a device, a FIFO or a folder is refused with an error.
  SysError Open(const std::string& path);
  SysError Size(std::uint64_t& size);
  // Reads up to n bytes; got is 0 at the end of the file.
  SysError Read(char* buffer, std::size_t n, std::size_t& got);
  // Maps the file's first `size` bytes, followed by `slack` readable bytes.
  // Nonzero where the system cannot map the file; it is then read instead.
  SysError Map(std::uint64_t size, std::size_t slack, MappedView& view);

 private:
  std::intptr_t handle_ = -1;
};

// Where ReplaceContent failed.
enum class ReplaceStage {
  kDone,    // the file holds the new content
  kCreate,  // the file could not be opened or made for writing; it is untouched
  kWrite,   // the new content could not be written; the file keeps its old bytes
};

struct ReplaceResult {
  ReplaceStage stage = ReplaceStage::kDone;
  SysError error = 0;
};

// Replaces the file's content by the given bytes without ever leaving it
// half written: the new content goes to a temporary file beside it, reaches
// the disk, and takes the file's place in one step, keeping what users rely
// on (permissions, owner, links). A missing file is made anew; anything but
// a regular file is refused at kCreate.
ReplaceResult ReplaceContent(const std::string& path, const char* data, std::size_t size);

enum class StdStream { kInput, kOutput, kError };

// False when the stream is closed, or of no type that can be read or written.
bool StdStreamOpen(StdStream stream);

// True when the stream is a character device (a console or terminal).
bool StdStreamIsConsole(StdStream stream);

// Writes all bytes to standard output or standard error.
SysError WriteStd(StdStream stream, const char* data, std::size_t size);

// Reads up to n bytes from standard input; got is 0 at the end of input
// (a broken pipe counts as the end).
SysError ReadStdInput(char* buffer, std::size_t n, std::size_t& got);

// An I/O error number in the form the error report names it: `known` when it
// is one of the failures with a name of their own (file not found, invalid
// filename, too many open files, access denied, disk full), with `code` the
// report's number for it; otherwise `code` is the system's own number.
struct IoCode {
  int code = 0;
  bool known = false;
};
IoCode ToIoCode(SysError error);

// Gives an error that ends the run to the system's own handling of unhandled
// errors first, where the system has one; `where` is the error's place, when
// known. Returns when mscut should write the report itself.
void OfferUnhandledError(const void* where);

}  // namespace mscut::platform
