#include "lines/file_lines.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "common/error.h"
#include "lines/line_join.h"
#include "lines/line_split.h"
#include "lines/pieces.h"
#include "platform/file.h"
#include "platform/replace.h"

namespace mscut {

namespace {

// How much of the file one read takes.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// "Cannot open file "<full path>". <system's text>", and its twins.
std::string FileMessage(std::string_view what, const std::string& path, platform::SysError error) {
  std::string message(what);
  message += " \"";
  message += platform::FullPathForMessage(path);
  message += "\". ";
  message += platform::SystemErrorText(error);
  return message;
}

// A file that was written to, or whose size or times moved, between its
// opening and the end of its reading.
std::string ChangedWhileRead(const std::string& path) {
  return "File \"" + platform::FullPathForMessage(path) + "\" changed while it was read";
}

// The file at the path is no longer the one that was read, or never was the
// one that the path named: it is not written.
std::string LeftAsItIs(const std::string& path) {
  return "File \"" + platform::FullPathForMessage(path) +
         "\" was rotated, replaced, removed or written to since it was read, and is left as it is";
}

}  // namespace

FileLines LoadLines(const std::string& path) {
  platform::HeldFile file;
  if (platform::SysError error = file.Open(path)) {
    // The path named one file to the system and another a moment later.
    if (error == platform::kFileMoved) Raise(kEReadError, LeftAsItIs(path));
    Raise(kEFOpenError, FileMessage("Cannot open file", path, error));
  }
  const std::uint64_t size = file.Identity().size;
  if (size > std::numeric_limits<std::size_t>::max()) Raise(kEOutOfMemory, "Out of memory");

  // Read into memory of mscut's own, each byte once: a byte the system
  // cannot give is an error, never a byte of any value.
  Bytes store(static_cast<std::size_t>(size));
  std::size_t have = 0;
  bool whole = true;
  while (have < store.Size()) {
    std::size_t got = 0;
    if (platform::SysError error =
            file.Read(store.Data() + have, std::min(kPiece, store.Size() - have), got)) {
      Raise(kEReadError, FileMessage("Cannot read file", path, error));
    }
    if (got == 0) {
      whole = false;  // it ended before its size
      break;
    }
    have += got;
  }
  if (whole) {
    // The file must end where its size said. One that grew while it was
    // read, or a pseudo file whose size reads 0 but which yields data, was
    // not read whole, and writing it back would drop what was not read.
    char beyond = 0;
    std::size_t past = 0;
    if (platform::SysError error = file.Read(&beyond, 1, past))
      Raise(kEReadError, FileMessage("Cannot read file", path, error));
    whole = past == 0;
  }
  if (!whole) {
    // Either it was written to meanwhile, or its size never told its length
    // (a pseudo file in /proc or /sys).
    if (!file.EndRead()) Raise(kEReadError, ChangedWhileRead(path));
    Raise(kEReadError, "File \"" + platform::FullPathForMessage(path) + "\" cannot be read whole");
  }
  // Split on as many threads as pay, each the first to touch its piece.
  const std::vector<std::size_t> cuts = PlanPieces(store.Size());
  bool nul = false;
  LineList list = SplitLines(std::move(store), cuts, nul);
  // A file that changed while it was read was not read as one state of it.
  if (!file.EndRead()) Raise(kEReadError, ChangedWhileRead(path));
  // A NUL byte means a binary or UTF-16 file, which the rule would wipe out.
  if (nul) {
    Raise(kEReadError, "File \"" + platform::FullPathForMessage(path) +
                           "\" holds a NUL byte and is not a text file");
  }
  return {std::move(file), std::move(list)};
}

void SaveLines(const LineList& list, const platform::HeldFile& file) {
  Bytes text = JoinLines(list);
  platform::ReplaceResult result = platform::ReplaceContent(file, text.Data(), text.Size());
  switch (result.stage) {
    case platform::ReplaceStage::kDone:
      return;
    case platform::ReplaceStage::kCreate:
      Raise(kEFCreateError, FileMessage("Cannot create file", file.Path(), result.error));
    case platform::ReplaceStage::kWrite:
      Raise(kEWriteError, "Stream write error");
    case platform::ReplaceStage::kChanged:
      // Rotated, replaced or written to since it was read: whatever now
      // stands there is not the file these lines came from.
      Raise(kEReadError, LeftAsItIs(file.Path()));
  }
}

}  // namespace mscut
