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

}  // namespace

FileLines LoadLines(const std::string& path) {
  platform::HeldFile file;
  if (platform::SysError error = file.Open(path)) {
    // The path named one file to the system and another a moment later.
    if (error == platform::kFileMoved) Raise(kEReadError, "Stream read error");
    Raise(kEFOpenError, FileMessage("Cannot open file", path, error));
  }
  const std::uint64_t size = file.Identity().size;
  if (size > std::numeric_limits<std::size_t>::max()) Raise(kEOutOfMemory, "Out of memory");

  // The file's bytes are mapped where the system can, and otherwise read
  // into one buffer.
  Bytes store;
  {
    platform::MappedView view;
    if (size != 0 && file.Map(size, Bytes::kSlack, view) == 0) {
      store = Bytes(std::move(view), static_cast<std::size_t>(size));
    } else {
      store = Bytes(static_cast<std::size_t>(size));
      std::size_t have = 0;
      while (have < store.Size()) {
        std::size_t got = 0;
        if (file.Read(store.Data() + have, std::min(kPiece, store.Size() - have), got) != 0 ||
            got == 0) {
          Raise(kEReadError, "Stream read error");
        }
        have += got;
      }
      // The file must end where its size said. One that grew while it was
      // read, or a pseudo file whose size reads 0 but which yields data, was
      // not read whole, and writing it back would drop what was not read.
      char beyond = 0;
      std::size_t past = 0;
      if (file.Read(&beyond, 1, past) != 0 || past != 0) Raise(kEReadError, "Stream read error");
    }
  }
  // Split on as many threads as pay, each the first to touch its piece.
  const std::vector<std::size_t> cuts = PlanPieces(store.Size());
  bool nul = false;
  LineList list = SplitLines(std::move(store), cuts, nul);
  // A file that changed while it was read (a mapped one, while it was split)
  // was not read whole, or not as one state of it.
  if (!file.EndRead()) Raise(kEReadError, "Stream read error");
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
      Raise(kEReadError, "Stream read error");
  }
}

}  // namespace mscut
