// The load, the filter and the save of a file, on any bytes, against a plain
// reference: split at CR LF, LF or a lone CR, walk the lines from the last to
// the first deleting or cutting each, join with CR LF. A file with a NUL byte
// must be refused with EReadError and left as it was. The same bytes streamed
// in memory, through windows of the default shape and of small sizes,
// threads and pieces that the input's own bytes say, read a few bytes at a
// time, must give the same text, or be refused the same way.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "common/error.h"
#include "lines/file_lines.h"
#include "lines/line_stream.h"
#include "support/reference.h"
#include "support/streamed.h"

namespace {

// A file of its own for this process, in memory where the system offers a
// folder there, so that each save's flush to disk costs nothing. Removed when
// the run ends.
class Scratch {
 public:
  Scratch() {
    namespace fs = std::filesystem;
    fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path_ = (dir / ("mscut-fuzz-" + std::to_string(std::random_device()()) + ".txt")).string();
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

const std::string& ScratchFile() {
  static const Scratch scratch;
  return scratch.Path();
}

std::string ReadBack(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bytes streamed in memory through windows of that shape, read at most
// `read_size` bytes at a time: the reference's text, or refused for a NUL
// byte.
bool StreamsAsTheReference(const std::string& bytes, bool text, const std::string& expected,
                           mscut::WindowShape shape, std::size_t read_size) {
  const mscut::test::Streamed out = mscut::test::Stream(bytes, true, shape, read_size);
  if (!text) return !out.made && out.why.Kind() == mscut::kEReadError;
  return out.made && out.text == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string& path = ScratchFile();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
  }
  const bool text = bytes.find('\0') == std::string::npos;
  const std::string expected = mscut::test::ReferenceRewrite(bytes);
  const std::size_t window = bytes.empty() ? 1 : static_cast<unsigned char>(bytes.back()) % 97 + 1;
  const unsigned threads = bytes.size() < 2 ? 1 : static_cast<unsigned char>(bytes[1]) % 4 + 1;
  // In memory: small windows, in pieces as small as a byte, read in steps
  // that the first byte says; and the shape that the tool runs with.
  const std::size_t min_piece =
      bytes.size() < 3 ? 1 : static_cast<unsigned char>(bytes[2]) % 17 + 1;
  const std::size_t read_size = bytes.empty() ? 1 : static_cast<unsigned char>(bytes[0]) % 9 + 1;
  if (!StreamsAsTheReference(bytes, text, expected, {window, threads, min_piece}, read_size) ||
      !StreamsAsTheReference(bytes, text, expected, {}, SIZE_MAX))
    std::abort();
  try {
    mscut::FileLines file = mscut::LoadLines(path, {window, threads, 16});
    mscut::FilterLines(file.lines);
    mscut::SaveLines(file.lines, file.held);
  } catch (const mscut::Error& error) {
    // Only a NUL byte may stop the run, and the file is then untouched.
    if (text || error.Kind() != mscut::kEReadError || ReadBack(path) != bytes) std::abort();
    return 0;
  }
  if (!text || ReadBack(path) != expected) std::abort();
  return 0;
}
