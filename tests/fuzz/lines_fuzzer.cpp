// The load, the filter and the save of a file, on any bytes, against a plain
// reference: split at CR LF, LF or a lone CR, walk the lines from the last to
// the first deleting or cutting each, join with CR LF. A file with a NUL byte
// must be refused with EReadError and left as it was.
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
#include "lines/file_lines.h"
#include "lines/line_filter.h"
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
  try {
    mscut::FileLines file = mscut::LoadLines(path);
    mscut::LineList& list = file.lines;
    mscut::FilterLines(list);
    mscut::SaveLines(list, file.file);
  } catch (const mscut::Error& error) {
    // Only a NUL byte may stop the run, and the file is then untouched.
    if (text || error.Kind() != mscut::kEReadError || ReadBack(path) != bytes) std::abort();
    return 0;
  }
  if (!text || ReadBack(path) != RewriteReference(bytes)) std::abort();
  return 0;
}
