#include "lines/file_lines.h"

#include "common/error.h"
#include "platform/file.h"
#include "platform/replace.h"

namespace mscut {

namespace {

// The file at the path is no longer the one that was read, or never was the
// one that the path named: it is not written.
std::string LeftAsItIs(const std::string& path) {
  return "File \"" + platform::FullPathForMessage(path) +
         "\" was rotated, replaced, removed or written to since it was read, and is left as it is";
}

}  // namespace

FileLines LoadLines(const std::string& path, WindowShape shape) {
  platform::HeldFile file;
  const platform::OpenResult opened = file.Open(path);
  switch (opened.outcome) {
    case platform::OpenResult::Outcome::kOpened:
      break;
    case platform::OpenResult::Outcome::kMoved:
      // The path named one file to the system and another a moment later.
      Raise(kEReadError, LeftAsItIs(path));
    case platform::OpenResult::Outcome::kFailed:
      Raise(kEFOpenError, FileMessage("Cannot open file", path, opened.error));
  }
  FileLines lines{std::move(file), LineStream(path, shape)};
  // What cannot be read as text in the first window is told before the
  // file is opened for writing.
  platform::HeldBytes old(lines.file);
  if (!lines.lines.Begin(old)) Raise(lines.lines.Why().kind, lines.lines.Why().message);
  return lines;
}

void SaveLines(LineStream& lines, platform::HeldFile& file) {
  // The lines are read from the file as its replacement is written.
  platform::ReplaceResult result = platform::ReplaceContent(file, lines);
  switch (result.stage) {
    case platform::ReplaceStage::kDone:
      return;
    case platform::ReplaceStage::kAbandoned:
      // Not all of it could be read as text: nothing was written over it.
      Raise(lines.Why().kind, lines.Why().message);
    case platform::ReplaceStage::kOutOfMemory:
      Raise(kEOutOfMemory);
    case platform::ReplaceStage::kCreate:
      Raise(kEFCreateError, FileMessage("Cannot create file", file.Path(), result.error));
    case platform::ReplaceStage::kWrite:
      Raise(kEWriteError);
    case platform::ReplaceStage::kChanged:
      // Rotated, replaced or written to since it was read: whatever now
      // stands there is not the file these lines came from.
      Raise(kEReadError, LeftAsItIs(file.Path()));
  }
}

}  // namespace mscut
