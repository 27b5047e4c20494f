#include "lines/line_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/lines.h"

namespace mscut {
namespace {

using test::Lines;

TEST(LineList, AppendReplaceDeleteKeepOrder) {
  LineList list;
  for (const char* line : {"one", "two", "three", "four"}) list.Append(line);
  list.Delete(1);  // the lines after it move up
  list.Replace(0, "first");
  std::string outside = "elsewhere";
  list.Replace(2, outside);
  outside = "changed";  // the list holds its own copy
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"first", "three", "elsewhere"}));
  // Compact keeps lines in order, cut to what the rule says.
  list.Compact([](const char* line, std::size_t, std::size_t& kept) {
    kept = 2;
    return line[0] != 't';
  });
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"fi", "el"}));
}

TEST(LineList, ReplaceByOwnPrefixSurvivesGrowth) {
  LineList list;
  list.Append("abc def");
  list.Replace(0, list.Get(0).substr(0, 3));
  // Growing the store moves its bytes; spans must still find them.
  for (int i = 0; i < 1000; ++i) list.Append("filler line");
  EXPECT_EQ(list.Get(0), "abc");
  EXPECT_EQ(list.Get(1000), "filler line");
}

}  // namespace
}  // namespace mscut
