// The rule over a file's lines as they stream through its windows: a line
// that holds "ms" is kept, cut before its first space (emptied when it has
// none), every other line goes, and the lines keep their order.
#include "lines/file_lines.h"
#include "lines/file_messages.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/reference.h"
#include "support/streamed.h"

namespace mscut {
namespace {

using test::LinesOf;
using test::ReverseWalk;
using test::Stream;

// One thread and one window; windows that end inside a line, a block and a
// line end; pieces of a line or two each beside the thread that reads.
const WindowShape kShapes[] = {{}, {1, 1, 1}, {7, 1, 1}, {64, 3, 1}, {100, 3, 9}, {300, 2, 40}};

std::string Text(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The lines that remain of a text, through a stream of that shape.
std::vector<std::string> Filtered(const std::string& text, const WindowShape& shape) {
  const test::Streamed out = Stream(text, true, shape);
  EXPECT_TRUE(out.made) << StreamFailure(out.why, "log.txt");
  return LinesOf(out.text);
}

struct LineCase {
  std::string line;
  bool kept;
  std::string remains;
};

const LineCase kLineCases[] = {
    {"a 5ms b", true, "a"},
    {"time 12 ms", true, "time"},
    {"x  ms", true, "x"},
    {"items 3", true, "items"},  // "ms" inside a word counts
    {"12ms", true, ""},          // no space: emptied, not kept whole
    {"ms", true, ""},
    {" ms x", true, ""},  // a leading space cuts everything
    {"a\tms", true, ""},  // a tab does not cut
    {"a\tb ms", true, "a\tb"},
    {"ams b", true, "ams"},  // the cut looks before the "ms" too
    {"MS 3", false, ""},     // case-sensitive
    {"Ms mS", false, ""},
    {"m s", false, ""},
    {"m\r\ns", false, ""},  // an "m" and an "s" of two lines
    {"", false, ""},
    {"\xEF\xBB\xBFms x", true, "\xEF\xBB\xBFms"},  // bytes taken as they are
};

TEST(FilterLines, KeepsLinesWithMsCutBeforeFirstSpace) {
  // Each line as it is, and padded past one block before or after, which
  // changes neither its fate nor, but for the padding itself, what remains:
  // the "ms" and the space are then found in a block after the line's first.
  const std::string pad(70, 'x');
  for (int padding = 0; padding < 3; ++padding) {
    std::vector<std::string> lines;
    std::vector<std::string> expected;
    for (const LineCase& c : kLineCases) {
      const bool spaced = c.line.find(' ') != std::string::npos;
      lines.push_back(padding == 1 ? pad + c.line : padding == 2 ? c.line + pad : c.line);
      if (c.kept) expected.push_back(padding == 1 && spaced ? pad + c.remains : c.remains);
    }
    for (const WindowShape& shape : kShapes) {
      EXPECT_EQ(Filtered(Text(lines), shape), expected)
          << padding << " window " << shape.window << " threads " << shape.threads;
    }
  }
}

TEST(FilterLines, WholeFilesKeepTheirKeptLinesInOrder) {
  struct Case {
    std::string text;
    std::string after;
  };
  const Case cases[] = {
      {"", ""},
      {"none\nMS\n\n", ""},
      {"p\nq ms\nr\nsms\n", "q\r\n\r\n"},
      {"a 5ms b\r\nnone\rx ms\n12ms", "a\r\nx\r\n\r\n"},  // every line end, and none
      {"first 10ms\nsecond\nthird 3 ms\r\n", "first\r\nthird\r\n"},
  };
  for (const Case& c : cases) {
    for (const WindowShape& shape : kShapes) {
      const test::Streamed out = Stream(c.text, true, shape);
      EXPECT_TRUE(out.made) << StreamFailure(out.why, "log.txt");
      EXPECT_EQ(out.text, c.after) << testing::PrintToString(c.text) << " window " << shape.window;
    }
  }
}

TEST(FilterLines, OnePassEqualsReverseWalk) {
  std::mt19937 random(2026);
  const char alphabet[] = {'m', 's', ' ', 'x', '\t', 'M'};
  for (int round = 0; round < 500; ++round) {
    std::vector<std::string> lines(random() % 20);
    for (std::string& line : lines) {
      line.resize(random() % 8);
      for (char& c : line) c = alphabet[random() % sizeof alphabet];
    }
    // Windows and pieces that begin anywhere in the text.
    const WindowShape shape = {1 + random() % 60, 1 + static_cast<unsigned>(random() % 3),
                               1 + random() % 30};
    ASSERT_EQ(Filtered(Text(lines), shape), ReverseWalk(lines))
        << testing::PrintToString(lines) << " window " << shape.window;
  }
}

}  // namespace
}  // namespace mscut
