// Replacing the held file's content without ever leaving it half written,
// and only while it still is the file that was read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"
#include "platform/old_bytes.h"
#include "platform/sys_error.h"

namespace mscut::platform {

// Where ReplaceContent failed.
enum class ReplaceStage {
  kDone,         // the file holds the new content
  kCreate,       // the file could not be opened or made for writing; it is untouched
  kWrite,        // the new content could not be written; the file keeps its old bytes
  kChanged,      // the entry is no longer the file that was read; it is left as it is
  kAbandoned,    // the new content gave up (it tells why); the file is untouched
  kOutOfMemory,  // the new content did not fit in memory; the file is untouched
};

struct ReplaceResult {
  ReplaceStage stage = ReplaceStage::kDone;
  SysError error = 0;
};

// Where the new content goes as it is made: the temporary file, or memory
// that is written where the file stands once all is made.
class NewBytes {
 public:
  // Nonzero: the system's error; nothing more is to be written then.
  virtual SysError Write(const char* data, std::size_t size) = 0;
  // True when they are held in memory until all are made: the content then
  // takes as little memory of its own beside them as it can.
  virtual bool Held() const { return false; }

 protected:
  ~NewBytes() = default;
};

// What is put in the file's place, made from the old bytes as it is written.
class NewContent {
 public:
  // Writes the whole new content to `out`, reading the old bytes from `old`.
  // False when it gave up (a write failed, or the old bytes are not what it
  // can take, which it then tells its own caller).
  virtual bool Make(OldBytes& old, NewBytes& out) = 0;

 protected:
  ~NewContent() = default;
};

// Puts the new content in the held file's place. Through a temporary file
// in the held folder, renamed over the entry once it holds the content and
// all that the old file kept (owner, mode, extended attributes, access
// lists, security label); or, where a rename would lose any of that, written
// where it stands, with a copy of the old bytes beside it until the new ones
// are on the disk. Just before the file is replaced, its entry must still be
// the file as it was read.
// The old bytes are read only here: through the held file on the road of
// the temporary file, and from the copy on the road in place, so that the
// new bytes never come from a file that is being written over.
ReplaceResult ReplaceContent(HeldFile& file, NewContent& content);

// The same with content known beforehand, which reads no old byte.
ReplaceResult ReplaceContent(HeldFile& file, const char* data, std::size_t size);

}  // namespace mscut::platform
