#include "lines/file_lines.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/error.h"
#include "lines/line_scan.h"
#include "platform/platform.h"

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

LineList LoadLines(const std::string& path) {
  platform::ReadFile file;
  if (platform::SysError error = file.Open(path))
    Raise(kEFOpenError, FileMessage("Cannot open file", path, error));
  std::uint64_t size = 0;
  if (file.Size(size) != 0) Raise(kEReadError, "Stream read error");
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
    }
    splitter.Finish(store.Size(), lines);
  }
  // A file that shrank or changed while it was read was not read whole.
  if (!store.Intact()) Raise(kEReadError, "Stream read error");
  // A NUL byte means a binary or UTF-16 file, which the rule would wipe out.
  if (splitter.SawNul()) {
    Raise(kEReadError, "File \"" + platform::FullPathForMessage(path) +
                           "\" holds a NUL byte and is not a text file");
  }
  list.AdoptStore(std::move(store));
  return list;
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

void SaveLines(const LineList& list, const std::string& path) {
  Bytes text = JoinLines(list);
  // Lines taken from a file that changed since would not be the file's:
  // better to keep the file as it now is.
  if (!list.StoreIntact()) Raise(kEReadError, "Stream read error");
  platform::ReplaceResult result = platform::ReplaceContent(path, text.Data(), text.Size());
  switch (result.stage) {
    case platform::ReplaceStage::kDone:
      return;
    case platform::ReplaceStage::kCreate:
      Raise(kEFCreateError, FileMessage("Cannot create file", path, result.error));
    case platform::ReplaceStage::kWrite:
      Raise(kEWriteError, "Stream write error");
  }
}

}  // namespace mscut
