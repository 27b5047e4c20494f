// Replacing the held file's content without ever leaving it half written,
// and only while it still is the file that was read.
#pragma once

#include <cstddef>

#include "platform/file.h"
#include "platform/sys_error.h"

namespace mscut::platform {

// Where ReplaceContent failed.
enum class ReplaceStage {
  kDone,     // the file holds the new content
  kCreate,   // the file could not be opened or made for writing; it is untouched
  kWrite,    // the new content could not be written; the file keeps its old bytes
  kChanged,  // the entry is no longer the file that was read; it is left as it is
};

struct ReplaceResult {
  ReplaceStage stage = ReplaceStage::kDone;
  SysError error = 0;
};

// Puts the new content in the held file's place. Through a temporary file
// in the held folder, renamed over the entry once it holds the content and
// all that the old file kept (owner, mode, extended attributes, access
// lists, security label); or, where a rename would lose any of that, written
// where it stands, with a copy of the old bytes beside it until the new ones
// are on the disk. Just before the file is replaced, its entry must still be
// the file as it was read.
ReplaceResult ReplaceContent(const HeldFile& file, const char* data, std::size_t size);

}  // namespace mscut::platform
