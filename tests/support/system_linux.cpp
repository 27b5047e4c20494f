/*
 * Whole-file reads and writes for the tests through binary streams, and Linux's number for a
 * missing path.
 */
#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/files.h"
#include "support/system.h"

namespace mscut::test {

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  // An existing file is emptied and keeps its inode, so a second hard link shows the new bytes
  // too.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

platform::SysError NotFoundError() { return ENOENT; }

}  // namespace mscut::test
