#include "lines/file_lines.h"

#include "common/error.h"
#include "lines/file_messages.h"
#include "platform/file.h"
#include "platform/replace.h"
#include "platform/sys_error.h"

namespace mscut {

void FilterLines(LineStream& lines) { lines.Filter(); }

FileLines LoadLines(const std::string& path, WindowShape shape) {
  platform::HeldFile file;
  for (bool mended = false;;) {
    const platform::OpenResult opened = file.Open(path);
    switch (opened.outcome) {
      case platform::OpenResult::Outcome::kOpened:
        break;
      case platform::OpenResult::Outcome::kMoved:
        // The path named one file to the system and another a moment later.
        Raise(kEReadError, LeftAsItIs(path));
      case platform::OpenResult::Outcome::kFailed:
        // Held alone by a run that writes it in place.
        if (platform::AnotherRunHolds(path)) Raise(kEFOpenError, CannotOpen(path, kAnotherRun));
        Raise(kEFOpenError, CannotMessage("Cannot open file", path, opened.error));
    }
    if (mended) break;
    // A run stopped while it wrote this file in place left the copy of its
    // old bytes: they go back first, and the file is opened anew, so that
    // this run cuts the file as it was before that one, once.
    LineStream rule(shape);
    FilterLines(rule);
    const platform::EarlierRun earlier = platform::MendEarlierRun(file, rule);
    if (const std::string why = EarlierRunStops(earlier, path); !why.empty())
      Raise(kEFOpenError, CannotOpen(path, why));
    if (earlier.outcome != platform::EarlierRun::Outcome::kMended) break;
    mended = true;
  }
  FileLines loaded{std::move(file), LineStream(shape)};
  // What cannot be read as text in the first window is told before the
  // file is opened for writing.
  platform::HeldBytes old(loaded.held);
  if (!loaded.lines.Begin(old))
    Raise(loaded.lines.Why().Kind(), StreamFailure(loaded.lines.Why(), path));
  return loaded;
}

void SaveLines(LineStream& lines, platform::HeldFile& file) {
  // The lines are read from the file as its replacement is written.
  const platform::ReplaceResult result = platform::ReplaceContent(file, lines);
  switch (result.outcome) {
    case platform::ReplaceOutcome::kDone:
      return;
    case platform::ReplaceOutcome::kAbandoned:
      // Not all of it could be read as text: nothing was written over it.
      Raise(lines.Why().Kind(), StreamFailure(lines.Why(), file.Path()));
    case platform::ReplaceOutcome::kHole:
      Raise(kEReadError, StreamFailure({LineStream::Cause::kNotText}, file.Path()));
    case platform::ReplaceOutcome::kBusy:
      Raise(kEFOpenError, CannotOpen(file.Path(), kAnotherRun));
    case platform::ReplaceOutcome::kStopped:
      Raise(kEWriteError, StoppedBeforeWriting(file.Path()));
    case platform::ReplaceOutcome::kCreate:
      Raise(kEFCreateError, CannotMessage("Cannot create file", file.Path(), result.error));
    case platform::ReplaceOutcome::kWrite:
      // The old bytes are back where they were, unless the report says where
      // they are kept.
      if (std::string why = WriteFailure(result, file.Path()); !why.empty())
        Raise(kEWriteError, why);
      Raise(kEWriteError);
    case platform::ReplaceOutcome::kChanged:
      // Rotated, replaced or written to since it was read: whatever now
      // stands there is not the file these lines came from.
      if (!result.kept.empty()) Raise(kEReadError, LeftAsItIsWithCopy(file.Path(), result.kept));
      Raise(kEReadError, LeftAsItIs(file.Path()));
  }
}

}  // namespace mscut
