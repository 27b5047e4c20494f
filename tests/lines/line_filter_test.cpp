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
using test::ReverseWalk;

LineList ListOf(const std::vector<std::string>& lines) {
  LineList list;
  for (const std::string& line : lines) list.Append(line);
  return list;
}

struct LineCase {
  std::string line;
  bool kept;
  std::string remains;
};

TEST(FilterLine, KeepsLinesWithMsCutBeforeFirstSpace) {
  const LineCase cases[] = {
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
  for (const LineCase& c : cases) {
    std::string_view kept = "untouched";
    EXPECT_EQ(FilterLine(c.line, kept), c.kept) << c.line;
    if (c.kept) {
      EXPECT_EQ(kept, c.remains) << c.line;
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
    LineList list = ListOf(lines);
    FilterLines(list);
    ASSERT_EQ(Lines(list), ReverseWalk(lines));
  }
}

}  // namespace
}  // namespace mscut
