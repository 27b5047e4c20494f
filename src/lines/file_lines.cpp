#include "lines/file_lines.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/error.h"
#include "lines/line_scan.h"
#include "platform/file.h"
#include "platform/replace.h"

namespace mscut {

namespace {

// A short line's copy: both the store and the text have this much slack.
constexpr std::size_t kBlock = 32;
static_assert(Bytes::kSlack >= kBlock + 2);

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
  if (size > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();

  // The file's bytes are mapped where the system can, and otherwise read
  // into one buffer in pieces small enough to be split into lines while they
  // are still in the processor's cache.
  LineList list;
  scan::Splitter splitter;
  Bytes store;
  {
    LineList::Appender lines(list);
    platform::MappedView view;
    if (size != 0 && file.Map(size, Bytes::kSlack, view) == 0) {
      store = Bytes(std::move(view), static_cast<std::size_t>(size));
      splitter.Vector(store.Data(), 0, store.Size(), lines);
    } else {
      store = Bytes(static_cast<std::size_t>(size));
      std::size_t have = 0;
      while (have < store.Size()) {
        std::size_t got = 0;
        if (file.Read(store.Data() + have, std::min(kPiece, store.Size() - have), got) != 0 ||
            got == 0) {
          Raise(kEReadError, "Stream read error");
        }
        splitter.Vector(store.Data(), have, have + got, lines);
        have += got;
      }
      // The file must end where its size said. One that grew while it was
      // read, or a pseudo file whose size reads 0 but which yields data, was
      // not read whole, and writing it back would drop what was not read.
      char beyond = 0;
      std::size_t past = 0;
      if (file.Read(&beyond, 1, past) != 0 || past != 0) Raise(kEReadError, "Stream read error");
    }
    splitter.Finish(store.Size(), lines);
  }
  // A file that changed while it was read was not read whole, or not as one
  // state of it.
  if (!file.EndRead()) Raise(kEReadError, "Stream read error");
  // A NUL byte means a binary or UTF-16 file, which the rule would wipe out.
  if (splitter.SawNul()) {
    Raise(kEReadError, "File \"" + platform::FullPathForMessage(path) +
                           "\" holds a NUL byte and is not a text file");
  }
  list.AdoptStore(std::move(store));
  return {std::move(file), std::move(list)};
}

Bytes JoinLines(const LineList& list) {
  std::size_t total = 0;
  list.ForEach([&total](const char*, std::size_t size) { total += size + 2; });
  Bytes text(total);
  char* out = text.Data();
  list.ForEach([&out](const char* line, std::size_t size) {
    // A short line is copied as one block of fixed size, which needs no call
    // and no branch on its length: the bytes past it are written over by the
    // line end and the next line, or land in the text's slack.
    if (size <= kBlock) {
      std::memcpy(out, line, kBlock);
    } else {
      std::memcpy(out, line, size);
    }
    out += size;
    std::memcpy(out, "\r\n", 2);
    out += 2;
  });
  return text;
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
