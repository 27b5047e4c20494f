/*
 * Makes the scratch folders that tests work in, lists them, and removes them again. Paths travel
 * as UTF-8 strings: P turns them into fs::path for the std::filesystem calls, and Utf8 turns
 * results back. TempDir keeps just the folder's path; its constructor creates the folder and its
 * destructor unlocks and deletes it, so paths handed out by File and Write are good for the
 * object's lifetime.
 */
#include "support/files.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "support/process.h"

namespace fs = std::filesystem;

namespace mscut::test {

namespace {

// Paths in tests are UTF-8 on every system.
fs::path P(const std::string& path) { return fs::path(std::u8string(path.begin(), path.end())); }

// In the system's own form, with its own separators.
std::string Utf8(fs::path path) {
  std::u8string text = path.make_preferred().u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("mscut-test-" + std::to_string(random()));
    // create_directory returns false when the folder is already there, so a clash with another run
    // leads to a new random name and not to a shared folder.
    if (fs::create_directory(candidate)) {
      // Open to every user: some tests run mscut as an unprivileged one.
      fs::permissions(candidate,
                      fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
      path_ = Utf8(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot make a scratch folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Make everything removable again first: a test may have locked it down.
  for (auto it = fs::recursive_directory_iterator(P(path_), ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Permissions set through a symlink would land on its target, which may lie outside the
    // scratch folder.
    if (!it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::permissions(P(path_), fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(P(path_), ignored);
}

std::string TempDir::File(const std::string& name) const {
  return path_ + static_cast<char>(fs::path::preferred_separator) + name;
}

std::string TempDir::Write(const std::string& name, const std::string& bytes) const {
  std::string path = File(name);
  WriteBytes(path, bytes);
  return path;
}

std::vector<std::string> TempDir::Names() const { return NamesIn(path_); }

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(P(folder))) {
    names.push_back(Utf8(entry.path().filename()));
  }
  // directory_iterator gives no fixed order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

std::string PublicCopyOfMscut(const std::string& folder) {
  const std::string copy = Utf8(P(folder) / "mscut");
  fs::copy_file(P(MscutPath()), P(copy));
  fs::permissions(P(copy), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  return copy;
}

}  // namespace mscut::test
