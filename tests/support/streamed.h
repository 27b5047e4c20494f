// Bytes run through a line stream in memory, as mscut runs a file's bytes
// from the file to its replacement, and the stream's output as lines.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lines/file_lines.h"
#include "lines/file_messages.h"
#include "lines/line_stream.h"
#include "platform/replace.h"

namespace mscut::test {

// Old bytes from memory, at most `piece` bytes a read.
class MemoryOld final : public platform::OldBytes {
 public:
  explicit MemoryOld(std::string_view bytes, std::size_t piece = SIZE_MAX)
      : bytes_(bytes), piece_(piece) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  platform::SysError Read(char* buffer, std::size_t n, std::size_t& got) override {
    got = std::min({n, piece_, bytes_.size() - at_});
    if (got != 0) std::memcpy(buffer, bytes_.data() + at_, got);
    at_ += got;
    return 0;
  }
  platform::SysError ReadAt(std::uint64_t at, char* buffer, std::size_t n,
                            std::size_t& got) override {
    got = at < bytes_.size() ? std::min<std::size_t>(n, bytes_.size() - at) : 0;
    if (got != 0) std::memcpy(buffer, bytes_.data() + at, got);
    return 0;
  }
  bool End() override { return true; }
  std::uint64_t Taken() const override { return at_; }

 private:
  std::string_view bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// New bytes into memory.
class MemoryNew final : public platform::NewBytes {
 public:
  platform::SysError Write(const char* data, std::size_t size) override {
    text.append(data, size);
    return 0;
  }
  std::string text;
};

struct Streamed {
  bool made = false;  // false: the stream gave up, and `why` says why
  std::string text;   // what it wrote
  LineStream::Failure why;
};

// The bytes through a stream of windows of that shape, read at most `piece`
// bytes at a time; only the lines that the rule keeps when `filter`.
inline Streamed Stream(std::string_view bytes, bool filter, WindowShape shape = {},
                       std::size_t piece = SIZE_MAX) {
  LineStream stream(shape);
  if (filter) FilterLines(stream);
  MemoryOld old(bytes, piece);
  MemoryNew out;
  Streamed result;
  result.made = stream.Begin(old) && stream.Make(old, out);
  result.text = std::move(out.text);
  result.why = stream.Why();
  return result;
}

// The lines of a stream's output, each of which ends with CR LF. Bytes after
// the last CR LF come as a last line marked as having none, so that a
// comparison with lines shows them.
inline std::vector<std::string> LinesOf(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t end; (end = text.find("\r\n")) != std::string_view::npos;) {
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 2);
  }
  if (!text.empty()) lines.push_back(std::string(text) + "<no CR LF>");
  return lines;
}

// Window shapes that put a window's edge at every byte of a text of `size`
// bytes, on one thread and in two pieces beside a thread that reads.
inline std::vector<WindowShape> EveryEdge(std::size_t size) {
  std::vector<WindowShape> shapes;
  for (std::size_t window = 1; window <= size + 1; ++window) {
    shapes.push_back({window, 1, 1});
    shapes.push_back({window, 3, 1});
  }
  return shapes;
}

}  // namespace mscut::test
