// The load, the filter and the save of a file, on any bytes, against a plain
// reference: split at CR LF, LF or a lone CR, walk the lines from the last to
// the first deleting or cutting each, join with CR LF. A file with a NUL byte
// must be refused with EReadError and left as it was. The same bytes split,
// filtered and joined in pieces on threads, wherever the input's own first
// bytes say the pieces begin, must give the same text; and so must the
// rule over the file's windows, of sizes and threads that those bytes say,
// which is the rule over a list.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "lines/bytes.h"
#include "lines/file_lines.h"
#include "lines/line_filter.h"
#include "lines/line_join.h"
#include "lines/line_split.h"
#include "support/reference.h"

namespace {

std::vector<std::string> SplitReference(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines.push_back(line);
      line.clear();
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += text[i];
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string RewriteReference(std::string_view text) {
  const std::vector<std::string> lines = mscut::test::ReverseWalk(SplitReference(text));
  std::string joined;
  for (const std::string& line : lines) joined += line + "\r\n";
  return joined;
}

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

// The bytes rewritten through pieces that begin near where the input's
// first bytes point, in increasing order.
std::string RewriteInPieces(const std::string& bytes) {
  std::vector<std::size_t> cuts;
  std::size_t at = 0;
  for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i) {
    at += static_cast<unsigned char>(bytes[i]) % (bytes.size() / 4 + 2);
    cuts.push_back(at);
  }
  mscut::Bytes text(bytes.size());
  if (!bytes.empty()) std::memcpy(text.Data(), bytes.data(), bytes.size());
  bool nul = false;
  mscut::LineList list = mscut::SplitLines(std::move(text), cuts, nul);
  mscut::FilterLines(list);
  const mscut::Bytes joined = mscut::JoinLines(list);
  return std::string(joined.Data(), joined.Size());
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
  const std::size_t window = bytes.empty() ? 1 : static_cast<unsigned char>(bytes.back()) % 97 + 1;
  const unsigned threads = bytes.size() < 2 ? 1 : static_cast<unsigned char>(bytes[1]) % 4 + 1;
  try {
    mscut::FileLines file = mscut::LoadLines(path, {window, threads, 16});
    mscut::FilterLines(file.lines);
    mscut::SaveLines(file.lines, file.file);
  } catch (const mscut::Error& error) {
    // Only a NUL byte may stop the run, and the file is then untouched.
    if (text || error.Kind() != mscut::kEReadError || ReadBack(path) != bytes) std::abort();
    return 0;
  }
  const std::string expected = RewriteReference(bytes);
  if (!text || ReadBack(path) != expected || RewriteInPieces(bytes) != expected) std::abort();
  return 0;
}
