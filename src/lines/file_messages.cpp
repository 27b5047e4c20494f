/*
 * Builds the sentences that report a file's fate; nothing here raises an error. Two small frames
 * quote the full path, and the public functions pick the words that go round it from an outcome or
 * a cause. An empty result from EarlierRunStops() lets LoadLines() carry on, and one from
 * WriteFailure() makes SaveLines() raise its error without a text of its own.
 */
#include "lines/file_messages.h"

#include "common/error.h"
#include "platform/file.h"

namespace mscut {

namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// "File "<full path>"<rest>".
std::string FileSays(const std::string& path, std::string_view rest) {
  // `rest` must bring its own leading space, since it follows the closing quote directly.
  std::string message = "File " + Quoted(platform::FullPathForMessage(path));
  message += rest;
  return message;
}

// "<what> "<full path>". <why>".
std::string CannotSay(std::string_view what, const std::string& path, const std::string& why) {
  std::string message(what);
  message += " " + Quoted(platform::FullPathForMessage(path)) + ". ";
  message += why;
  return message;
}

// How a user gets the old bytes back from the copy that keeps them, or
// lets them go.
std::string HowToRestore(const std::string& path, const std::string& copy) {
  // A clause in lower case, made to follow a colon. The copy goes first in the command and the
  // file second, as the source and the target of the restoring.
  return "to put them back, copy that file over it (" +
         platform::RestoreCommand(copy, platform::FullPathForMessage(path)) +
         "); to keep the file as it is, remove that copy";
}

}  // namespace

std::string CannotMessage(std::string_view what, const std::string& path,
                          platform::SysError error) {
  return CannotSay(what, path, platform::SystemErrorText(error));
}

std::string CannotOpen(const std::string& path, const std::string& why) {
  return CannotSay("Cannot open file", path, why);
}

std::string LeftAsItIs(const std::string& path) {
  return FileSays(path,
                  " was rotated, replaced, removed or written to since it was read, and is left "
                  "as it is");
}

std::string LeftAsItIsWithCopy(const std::string& path, const std::string& copy) {
  return LeftAsItIs(path) + "; its old bytes are kept in " + Quoted(copy);
}

std::string StreamFailure(const LineStream::Failure& failure, const std::string& path) {
  using Cause = LineStream::Cause;
  // There is no default case, so a compiler can warn when a cause is added without a text; the
  // return after the switch covers a value outside the enum.
  switch (failure.cause) {
    case Cause::kNone:
      return {};
    case Cause::kReadFailed:
      return CannotMessage("Cannot read file", path, failure.error);
    case Cause::kChangedWhileRead:
      // Written to, or its size or times moved, between its opening and the
      // end of its reading.
      return FileSays(path, " changed while it was read");
    case Cause::kNotWhole:
      return FileSays(path, " cannot be read whole");
    case Cause::kNotText:
      return FileSays(path, " holds a NUL byte and is not a text file");
    // The one failure told without the path: it concerns the process, not the file.
    case Cause::kOutOfMemory:
      return std::string(StandardText(kEOutOfMemory));
  }
  return {};
}

std::string EarlierRunStops(const platform::EarlierRun& earlier, const std::string& path) {
  using Outcome = platform::EarlierRun::Outcome;
  switch (earlier.outcome) {
    // Both let the run go on; LoadLines() tells them apart by the outcome itself and opens a
    // mended file anew.
    case Outcome::kNone:
    case Outcome::kMended:
      return {};
    case Outcome::kBusy:
      return kAnotherRun;
    case Outcome::kChanged:
      // LoadLines() passes this to CannotOpen(), so it reads as a second sentence after the one
      // that names the file.
      return "A stopped mscut run left its old bytes in " + Quoted(earlier.copy) +
             ", and the file was changed since: " + HowToRestore(path, earlier.copy);
    case Outcome::kFailed:
      return "A stopped mscut run left its old bytes in " + Quoted(earlier.copy) +
             ", which cannot be put back (" + platform::SystemErrorText(earlier.error) +
             "): " + HowToRestore(path, earlier.copy);
  }
  return {};
}

std::string StoppedBeforeWriting(const std::string& path) {
  return FileSays(path, " was not rewritten: the run was asked to stop");
}

std::string WriteFailure(const platform::ReplaceResult& result, const std::string& path) {
  // Starts with a colon because it is joined straight to the quoted path.
  const std::string why =
      result.copy_changed ? ": the copy of its old bytes changed while the file was written" : "";
  const std::string full = Quoted(platform::FullPathForMessage(path));
  // Tested first, since a kept copy means the old bytes are not back, whether or not that copy
  // changed.
  if (!result.kept.empty()) {
    return "Cannot write file " + full + why +
           ", and its old bytes could not be put back: they are kept in " + Quoted(result.kept) +
           ". Run mscut on the file again to put them back";
  }
  if (!why.empty()) return "Cannot write file " + full + why + "; its old bytes are back";
  return {};
}

}  // namespace mscut
