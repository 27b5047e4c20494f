// Replacing the held file's content without ever leaving it half written,
// and only while it still is the file that was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file.h"
#include "platform/old_bytes.h"
#include "platform/sys_error.h"

namespace mscut::platform {

// What ReplaceContent came to: done, or where and why it stopped.
enum class ReplaceOutcome {
  kDone,       // the file holds the new content
  kCreate,     // the file could not be opened or made for writing; it is untouched
  kWrite,      // the new content could not be written; the file keeps its old bytes
  kChanged,    // the entry is no longer the file that was read; it is left as it is
  kAbandoned,  // the new content gave up (it tells why); the file is untouched
  kBusy,       // another run is rewriting the file; it is untouched
  kHole,       // the file has a hole, which reads as NUL bytes; it is untouched
  kStopped,    // the user asked the run to stop before any byte changed
};

struct ReplaceResult {
  ReplaceResult() = default;
  ReplaceResult(ReplaceOutcome end, SysError why) : outcome(end), error(why) {}

  ReplaceOutcome outcome = ReplaceOutcome::kDone;
  SysError error = 0;
  // The copy of the old bytes changed under the run: nothing of it was
  // taken as old bytes from then on.
  bool copy_changed = false;
  // Where the file holds neither its old bytes nor its new ones: the copy
  // that keeps its old bytes, for the user, as a path; empty otherwise.
  std::string kept;
};

// Where the new content goes as it is made: the temporary file, or memory
// that is written where the file stands once all is made.
class NewBytes {
 public:
  // Nonzero: the system's error; nothing more is to be written then.
  virtual SysError Write(const char* data, std::size_t size) = 0;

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

// True when another run is writing the file at `path` in place now. Asked
// where the file could not be opened at all: on Windows a run that writes a
// file in place holds it alone, and its copy of the old bytes tells it.
bool AnotherRunHolds(const std::string& path);

// What a run finds of an earlier run that wrote the held file in place.
struct EarlierRun {
  enum class Outcome {
    kNone,     // none: nothing was left
    kBusy,     // it is still writing the file
    kMended,   // it was stopped; its old bytes are back, the file is as before it
    kChanged,  // it was stopped, and the file was changed since: both are left
    kFailed,   // its old bytes could not be put back (error): both are left
  };
  Outcome outcome = Outcome::kNone;
  SysError error = 0;
  std::string copy;  // the copy of the old bytes it left, as a path
};

// A run stopped by a kill or a power cut while it wrote the file in place
// left the copy of its old bytes. Where the file holds at each byte what
// that run could have left (its old byte, its new one made again from the
// copy by `rule`, or a zero of a file made long first), its old bytes are
// put back and the copy goes, so that this run finds the file as it was.
EarlierRun MendEarlierRun(HeldFile& file, NewContent& rule);

}  // namespace mscut::platform
