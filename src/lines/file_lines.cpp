#include "lines/file_lines.h"

#include "common/error.h"
#include "platform/file.h"
#include "platform/replace.h"
#include "platform/sys_error.h"

namespace mscut {

namespace {

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// Why a file that another run writes in place is not opened.
constexpr char kAnotherRun[] = "Another mscut run is rewriting it";

// The file at the path is no longer the one that was read, or never was the
// one that the path named: it is not written.
std::string LeftAsItIs(const std::string& path) {
  return "File " + Quoted(platform::FullPathForMessage(path)) +
         " was rotated, replaced, removed or written to since it was read, and is left as it is";
}

std::string CannotOpen(const std::string& path, const std::string& why) {
  return "Cannot open file " + Quoted(platform::FullPathForMessage(path)) + ". " + why;
}

// How a user gets the old bytes back from the copy that keeps them, or
// lets them go.
std::string HowToRestore(const std::string& path, const std::string& copy) {
  return "to put them back, copy that file over it (" +
         platform::RestoreCommand(copy, platform::FullPathForMessage(path)) +
         "); to keep the file as it is, remove that copy";
}

// What the earlier run left, as the run that found it tells it: empty when
// nothing stops this run.
std::string EarlierRunStops(const platform::EarlierRun& earlier, const std::string& path) {
  using Outcome = platform::EarlierRun::Outcome;
  switch (earlier.outcome) {
    case Outcome::kNone:
    case Outcome::kMended:
      return {};
    case Outcome::kBusy:
      return kAnotherRun;
    case Outcome::kChanged:
      return "A stopped mscut run left its old bytes in " + Quoted(earlier.copy) +
             ", and the file was changed since: " + HowToRestore(path, earlier.copy);
    case Outcome::kFailed:
      return "A stopped mscut run left its old bytes in " + Quoted(earlier.copy) +
             ", which cannot be put back (" + platform::SystemErrorText(earlier.error) +
             "): " + HowToRestore(path, earlier.copy);
  }
  return {};
}

}  // namespace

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
        Raise(kEFOpenError, FileMessage("Cannot open file", path, opened.error));
    }
    if (mended) break;
    // A run stopped while it wrote this file in place left the copy of its
    // old bytes: they go back first, and the file is opened anew, so that
    // this run cuts the file as it was before that one, once.
    LineStream rule(path, shape);
    FilterLines(rule);
    const platform::EarlierRun earlier = platform::MendEarlierRun(file, rule);
    if (const std::string why = EarlierRunStops(earlier, path); !why.empty())
      Raise(kEFOpenError, CannotOpen(path, why));
    if (earlier.outcome != platform::EarlierRun::Outcome::kMended) break;
    mended = true;
  }
  FileLines loaded{std::move(file), LineStream(path, shape)};
  // What cannot be read as text in the first window is told before the
  // file is opened for writing.
  platform::HeldBytes old(loaded.held);
  if (!loaded.lines.Begin(old)) Raise(loaded.lines.Why().kind, loaded.lines.Why().message);
  return loaded;
}

namespace {

// The report of a write in place that failed, where it says more than that
// the new content could not be written whole: the copy of the old bytes
// changed under the run, or the old bytes could not be put back.
std::string WriteFailure(const platform::ReplaceResult& result, const std::string& path) {
  const std::string full = Quoted(platform::FullPathForMessage(path));
  const std::string why =
      result.copy_changed ? ": the copy of its old bytes changed while the file was written" : "";
  if (!result.kept.empty()) {
    return "Cannot write file " + full + why +
           ", and its old bytes could not be put back: they are kept in " + Quoted(result.kept) +
           ". Run mscut on the file again to put them back";
  }
  if (!why.empty()) return "Cannot write file " + full + why + "; its old bytes are back";
  return {};
}

}  // namespace

void SaveLines(LineStream& lines, platform::HeldFile& file) {
  // The lines are read from the file as its replacement is written.
  const platform::ReplaceResult result = platform::ReplaceContent(file, lines);
  switch (result.stage) {
    case platform::ReplaceStage::kDone:
      return;
    case platform::ReplaceStage::kAbandoned:
      // Not all of it could be read as text: nothing was written over it.
      Raise(lines.Why().kind, lines.Why().message);
    case platform::ReplaceStage::kHole:
      Raise(kEReadError, NotTextMessage(file.Path()));
    case platform::ReplaceStage::kBusy:
      Raise(kEFOpenError, CannotOpen(file.Path(), kAnotherRun));
    case platform::ReplaceStage::kStopped:
      Raise(kEWriteError, "File " + Quoted(platform::FullPathForMessage(file.Path())) +
                              " was not rewritten: the run was asked to stop");
    case platform::ReplaceStage::kCreate:
      Raise(kEFCreateError, FileMessage("Cannot create file", file.Path(), result.error));
    case platform::ReplaceStage::kWrite:
      // The old bytes are back where they were, unless the report says where
      // they are kept.
      if (std::string why = WriteFailure(result, file.Path()); !why.empty())
        Raise(kEWriteError, why);
      Raise(kEWriteError);
    case platform::ReplaceStage::kChanged:
      // Rotated, replaced or written to since it was read: whatever now
      // stands there is not the file these lines came from.
      if (!result.kept.empty()) {
        Raise(kEReadError,
              LeftAsItIs(file.Path()) + "; its old bytes are kept in " + Quoted(result.kept));
      }
      Raise(kEReadError, LeftAsItIs(file.Path()));
  }
}

}  // namespace mscut
