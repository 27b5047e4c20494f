#include "lines/line_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/lines.h"
#include "support/reference.h"

namespace mscut {
namespace {

using test::Lines;
using test::ListOf;
using test::ReverseWalk;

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
    {"", false, ""},
    {"\xEF\xBB\xBFms x", true, "\xEF\xBB\xBFms"},  // bytes taken as they are
};

TEST(FilterLines, KeepsLinesWithMsCutBeforeFirstSpace) {
  // Each line as it is, and padded past one vector block before or after,
  // which changes neither its fate nor, but for the padding itself, what
  // remains: short lines and long ones take different loops.
  const std::string pad(70, 'x');
  for (int padding = 0; padding < 3; ++padding) {
    std::vector<std::string> lines;
    std::vector<std::string> expected;
    for (const LineCase& c : kLineCases) {
      const bool spaced = c.line.find(' ') != std::string::npos;
      lines.push_back(padding == 1 ? pad + c.line : padding == 2 ? c.line + pad : c.line);
      if (c.kept) expected.push_back(padding == 1 && spaced ? pad + c.remains : c.remains);
    }
    // In one part, and in parts of a line or two each.
    for (const std::vector<std::size_t>& plan :
         {std::vector<std::size_t>{}, std::vector<std::size_t>{5, 20, 40, 60, 90, 200}}) {
      LineList list = ListOf(lines, plan);
      FilterLines(list);
      EXPECT_EQ(Lines(list), expected) << padding;
    }
  }
}

TEST(FilterLines, WholeLists) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{}, {}},
      {{"none", "MS", ""}, {}},
      {{"p", "q ms", "r", "sms"}, {"q", ""}},
      {{"a 5ms b", "none", "x ms", "12ms"}, {"a", "x", ""}},
  };
  for (const auto& [input, expected] : cases) {
    LineList list = ListOf(input);
    FilterLines(list);
    EXPECT_EQ(Lines(list), expected);
  }
  LineList empty;
  FilterLines(empty);
  EXPECT_EQ(empty.Count(), 0u);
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
    LineList list = ListOf(lines, {random() % 60, 60 + random() % 60});
    FilterLines(list);
    ASSERT_EQ(Lines(list), ReverseWalk(lines));
  }
}

}  // namespace
}  // namespace mscut
