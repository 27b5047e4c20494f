#include "lines/file_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/sys_error.h"
#include "support/files.h"
#include "support/line_ends.h"
#include "support/report.h"
#include "support/streamed.h"
#include "support/system.h"

namespace mscut {
namespace {

using test::ReadBytes;
using test::TempDir;

TEST(FileLines, LoadSplitsAtEveryLineEndAndSaveEndsEachWithCrLf) {
  TempDir dir;
  for (const test::SplitCase& c : test::kLineEnds) {
    EXPECT_EQ(test::LinesOf(test::Stream(c.bytes, false).text), c.lines)
        << testing::PrintToString(c.bytes);
    // The same lines written back, each with CR LF.
    std::string saved;
    for (const std::string& line : c.lines) saved += line + "\r\n";
    // Through windows of every size up to the whole file: line ends at a
    // window's edge, a CR LF split across two.
    for (std::size_t window = 1; window <= c.bytes.size() + 1; ++window) {
      std::string path = dir.Write("f.txt", c.bytes);
      FileLines file = LoadLines(path, {window, 1, 1});
      SaveLines(file.lines, file.held);
      EXPECT_EQ(ReadBytes(path), saved) << testing::PrintToString(c.bytes) << " " << window;
    }
  }
}

TEST(FileLines, LongLinesAreNotLimited) {
  // Longer than 16 MiB, than a window and than many of them.
  TempDir dir;
  const std::string plain(17 << 20, 'y');
  const std::string timed = std::string(17 << 20, 'x') + "ms tail";
  const std::string text = plain + "\n" + timed + "\nshort ms\n";
  EXPECT_TRUE(test::LinesOf(test::Stream(text, false, {4096, 1, 1}).text) ==
              (std::vector<std::string>{plain, timed, "short ms"}));
  for (WindowShape shape : {WindowShape{}, WindowShape{4096, 1, 1}, WindowShape{4096, 3, 1024}}) {
    std::string path = dir.Write("long.txt", text);
    FileLines file = LoadLines(path, shape);
    FilterLines(file.lines);
    SaveLines(file.lines, file.held);
    EXPECT_EQ(ReadBytes(path), timed.substr(0, timed.size() - 5) + "\r\nshort\r\n")
        << shape.window << " " << shape.threads;
  }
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
                           test::CannotText("open", missing,
                                            platform::SystemErrorText(test::NotFoundError()))));
}

TEST(FileLines, NulByteAnywhereIsRefusedAndLeavesTheFile) {
  // Large enough to be split in pieces on threads and to fill many
  // windows: the NUL is in a later one.
  std::string big;
  while (big.size() < (8u << 20)) big += "line 12ms\r\n";
  const std::string cases[] = {
      std::string("m\0s\0 \0", 6),  // UTF-16
      std::string("\0a\n", 3),      std::string("a\n\0", 3),
      std::string("a ms\r\0\n", 7), big + std::string("\0", 1) + big,
  };
  TempDir dir;
  for (const std::string& bytes : cases) {
    // Through a temporary file, and written where it stands (a file with a
    // second name), where the new bytes are made before any is written.
    for (bool in_place : {false, true}) {
      std::string binary = dir.Write("binary.txt", bytes);
      std::filesystem::remove(dir.File("link.txt"));
      if (in_place) std::filesystem::create_hard_link(binary, dir.File("link.txt"));
      EXPECT_EQ(Raised([&] {
                  FileLines file = LoadLines(binary);
                  FilterLines(file.lines);
                  SaveLines(file.lines, file.held);
                }),
                std::make_pair(std::string(KindName(kEReadError)), test::NulText(binary)))
          << in_place;
      EXPECT_EQ(ReadBytes(binary), bytes);
    }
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
    FilterLines(file.lines);
    c.change(path);
    EXPECT_EQ(Raised([&] { SaveLines(file.lines, file.held); }),
              std::make_pair(std::string(KindName(kEReadError)), test::ChangedText(path, false)))
        << c.what;
    EXPECT_EQ(ReadBytes(path), c.left) << c.what;
  }
}

}  // namespace
}  // namespace mscut
