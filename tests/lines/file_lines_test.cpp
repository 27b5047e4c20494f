#include "lines/file_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/error.h"
#include "lines/line_filter.h"
#include "platform/sys_error.h"
#include "support/files.h"
#include "support/lines.h"
#include "support/system.h"

namespace mscut {
namespace {

using test::ReadBytes;
using test::TempDir;

using test::Lines;

struct SplitCase {
  std::string bytes;
  std::vector<std::string> lines;
  std::string saved;  // the same lines written back
};

TEST(FileLines, LoadSplitsAtEveryLineEndAndSaveEndsEachWithCrLf) {
  const SplitCase cases[] = {
      {"a\r\nb\r\n", {"a", "b"}, "a\r\nb\r\n"},
      {"a\nb", {"a", "b"}, "a\r\nb\r\n"},
      {"a\n\rb", {"a", "", "b"}, "a\r\n\r\nb\r\n"},  // LF CR is two line ends
      {"a\r\r\nb", {"a", "", "b"}, "a\r\n\r\nb\r\n"},
      {"\r\n\r\n", {"", ""}, "\r\n\r\n"},
      {"x\ry\r", {"x", "y"}, "x\r\ny\r\n"},
      {"\n", {""}, "\r\n"},
      {"", {}, ""},
      {"\xEF\xBB\xBFhead\xFF\n", {"\xEF\xBB\xBFhead\xFF"}, "\xEF\xBB\xBFhead\xFF\r\n"},
  };
  TempDir dir;
  for (const SplitCase& c : cases) {
    std::string path = dir.Write("f.txt", c.bytes);
    FileLines file = LoadLines(path);
    EXPECT_EQ(Lines(file.lines), c.lines) << testing::PrintToString(c.bytes);
    SaveLines(file.lines, file.file);
    EXPECT_EQ(ReadBytes(path), c.saved) << testing::PrintToString(c.bytes);
  }
}

TEST(FileLines, LongLinesAreNotLimited) {
  // Longer than the list keeps in one word per line.
  TempDir dir;
  const std::string plain(17 << 20, 'y');
  const std::string timed = std::string(17 << 20, 'x') + "ms tail";
  std::string path = dir.Write("long.txt", plain + "\n" + timed + "\nshort ms\n");
  FileLines file = LoadLines(path);
  LineList& list = file.lines;
  ASSERT_EQ(list.Count(), 3u);
  EXPECT_EQ(list.Get(0), plain);
  EXPECT_EQ(list.Get(1), timed);
  FilterLines(list);
  SaveLines(list, file.file);
  EXPECT_EQ(ReadBytes(path), timed.substr(0, timed.size() - 5) + "\r\nshort\r\n");
}

// The kind and message of the error that an action raises.
template <typename Action>
std::pair<std::string, std::string> Raised(Action action) {
  try {
    action();
  } catch (const Error& error) {
    return {std::string(KindName(error.Kind())), error.Message()};
  }
  return {"nothing", ""};
}

TEST(FileLines, MissingFileNamesTheFullPath) {
  TempDir dir;
  std::string missing = dir.File("missing.txt");
  EXPECT_EQ(Raised([&] { LoadLines(missing); }),
            std::make_pair(std::string(KindName(kEFOpenError)),
                           "Cannot open file \"" + missing + "\". " +
                               platform::SystemErrorText(test::NotFoundError())));
}

TEST(FileLines, NulByteAnywhereIsRefusedAndLeavesTheFile) {
  // Large enough to be split in pieces on threads: the NUL is in a later one.
  std::string big;
  while (big.size() < (8u << 20)) big += "line 12ms\r\n";
  const std::string cases[] = {
      std::string("m\0s\0 \0", 6),  // UTF-16
      std::string("\0a\n", 3),      std::string("a\n\0", 3),
      std::string("a ms\r\0\n", 7), big + std::string("\0", 1) + big,
  };
  TempDir dir;
  for (const std::string& bytes : cases) {
    std::string binary = dir.Write("binary.txt", bytes);
    EXPECT_EQ(Raised([&] { LoadLines(binary); }),
              std::make_pair(std::string(KindName(kEReadError)),
                             "File \"" + binary + "\" holds a NUL byte and is not a text file"));
    EXPECT_EQ(ReadBytes(binary), bytes);
  }
}

// Lines loaded from one file are never saved over another that took its
// place, nor over the same file once written to.
TEST(FileLines, SaveLeavesAFileThatChangedSinceTheLoad) {
  struct Case {
    const char* what;
    void (*change)(const std::string& path);
    const char* left;
  };
  const Case cases[] = {
      {"replaced",
       [](const std::string& path) {
         ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
         test::WriteBytes(path, "new 2ms\n");
       },
       "new 2ms\n"},
      {"written to", [](const std::string& path) { test::WriteBytes(path, "x ms\nmore\n"); },
       "x ms\nmore\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.Write("log.txt", "a 1ms\n");
    FileLines file = LoadLines(path);
    c.change(path);
    EXPECT_EQ(Raised([&] { SaveLines(file.lines, file.file); }),
              std::make_pair(std::string(KindName(kEReadError)),
                             "File \"" + path +
                                 "\" was rotated, replaced, removed or written to since it was "
                                 "read, and is left as it is"))
        << c.what;
    EXPECT_EQ(ReadBytes(path), c.left) << c.what;
  }
}

}  // namespace
}  // namespace mscut
