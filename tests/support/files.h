// Scratch folders and whole-file reads and writes for tests.
#pragma once

#include <string>
#include <vector>

namespace mscut::test {

// Whole-file reads and writes, by each system's own means (system_*.cpp):
// the C++ streams of some systems take no name outside the ANSI code page.
std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);

// The names in a folder, sorted.
std::vector<std::string> NamesIn(const std::string& folder);

// A copy of the mscut binary in `folder`, named mscut, that every user may
// run: for runs as the user nobody, who may not reach the build, or in a
// chroot. Returns its path.
std::string PublicCopyOfMscut(const std::string& folder);

// A new empty folder, removed with its contents at the end of the test. Its
// path and those of its files are in the system's own form.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const;
  // Writes a file in the folder and returns its path.
  std::string Write(const std::string& name, const std::string& bytes) const;
  // The names in the folder, sorted.
  std::vector<std::string> Names() const;

 private:
  std::string path_;
};

}  // namespace mscut::test
