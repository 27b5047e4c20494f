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

// Old bytes from memory, at most `read_size` bytes a read, that a case can
// make other than they say: of another size than they give, failing from a
// byte on, or found changed at the end of their read.
class MemoryOld final : public platform::OldBytes {
 public:
  // The number that a failing read gives.
  static constexpr platform::SysError kReadError = 5;

  explicit MemoryOld(std::string given, std::size_t read_size = SIZE_MAX)
      : bytes(std::move(given)), said_size(bytes.size()), read_size_(read_size) {}
  std::uint64_t Size() const override { return said_size; }
  platform::SysError Read(char* buffer, std::size_t n, std::size_t& got) override {
    if (at_ >= fail_at) return kReadError;
    got = std::min({n, read_size_, bytes.size() - at_, fail_at - at_});
    if (got != 0) std::memcpy(buffer, bytes.data() + at_, got);
    at_ += got;
    return 0;
  }
  platform::SysError ReadAt(std::uint64_t at, char* buffer, std::size_t n,
                            std::size_t& got) override {
    if (at >= fail_at) return kReadError;
    got = at < bytes.size() ? std::min<std::size_t>({n, bytes.size() - at, fail_at - at}) : 0;
    if (got != 0) std::memcpy(buffer, bytes.data() + at, got);
    return 0;
  }
  bool End() override {
    ++ends;
    return !changed;
  }
  std::uint64_t Taken() const override { return at_; }

  std::string bytes;               // what the reads give
  std::uint64_t said_size;         // what Size() says: the bytes' own size unless set
  std::size_t fail_at = SIZE_MAX;  // a read from this byte on fails
  bool changed = false;            // End() finds them changed
  int ends = 0;                    // how many times End() was asked

 private:
  std::size_t read_size_;
  std::size_t at_ = 0;
};

// New bytes into memory, refused from `fail_after` bytes on.
class MemoryNew final : public platform::NewBytes {
 public:
  // The number that a refused write gives.
  static constexpr platform::SysError kWriteError = 28;

  platform::SysError Write(const char* data, std::size_t size) override {
    if (text.size() + size > fail_after) return kWriteError;
    text.append(data, size);
    return 0;
  }
  std::string text;
  std::size_t fail_after = SIZE_MAX;
};

struct Streamed {
  bool made = false;  // false: the stream gave up, and `why` says why
  std::string text;   // what it wrote
  LineStream::Failure why;
  int ends = 0;  // how many times it asked whether the old bytes changed
};

// The bytes through a stream of windows of that shape, read at most
// `read_size` bytes at a time; only the lines that the rule keeps when
// `filter`.
inline Streamed Stream(std::string_view bytes, bool filter, WindowShape shape = {},
                       std::size_t read_size = SIZE_MAX) {
  LineStream stream(shape);
  if (filter) FilterLines(stream);
  MemoryOld old(std::string(bytes), read_size);
  MemoryNew out;
  Streamed result;
  result.made = stream.Begin(old) && stream.Make(old, out);
  result.text = std::move(out.text);
  result.why = stream.Why();
  result.ends = old.ends;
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
