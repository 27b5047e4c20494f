#include "lines/file_lines.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/error.h"
#include "lines/line_scan.h"
#include "platform/platform.h"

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

LineList LoadLines(const std::string& path) {
  platform::ReadFile file;
  if (platform::SysError error = file.Open(path))
    Raise(kEFOpenError, FileMessage("Cannot open file", path, error));
  std::uint64_t size = 0;
  if (file.Size(size) != 0) Raise(kEReadError, "Stream read error");
  if (size > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();

  // The whole file goes into one buffer, read in pieces small enough to be
  // split into lines while they are still in the processor's cache.
  Bytes store(static_cast<std::size_t>(size));
  LineList list;
  scan::Splitter splitter;
  std::size_t have = 0;
  while (have < store.Size()) {
    std::size_t got = 0;
    if (file.Read(store.Data() + have, std::min(kPiece, store.Size() - have), got) != 0 ||
        got == 0) {
      Raise(kEReadError, "Stream read error");
    }
    splitter.Vector(store.Data(), have, have + got, list);
    have += got;
  }
  splitter.Finish(store.Size(), list);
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
  for (std::size_t i = 0; i < list.Count(); ++i) total += list.Get(i).size() + 2;
  Bytes text(total);
  char* out = text.Data();
  for (std::size_t i = 0; i < list.Count(); ++i) {
    std::string_view line = list.Get(i);
    if (!line.empty()) std::memcpy(out, line.data(), line.size());
    out += line.size();
    *out++ = '\r';
    *out++ = '\n';
  }
  return text;
}

void SaveLines(const LineList& list, const std::string& path) {
  Bytes text = JoinLines(list);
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
