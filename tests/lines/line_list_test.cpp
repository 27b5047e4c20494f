#include "lines/line_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lines/line_filter.h"
#include "support/lines.h"

namespace mscut {
namespace {

using test::Lines;
using test::ListOf;

TEST(LineList, AppendReplaceDeleteKeepOrderAcrossParts) {
  // One part, and parts that begin at every line or inside lines.
  const std::vector<std::vector<std::size_t>> plans = {{}, {4}, {1, 8, 14}, {0, 0, 19, 40}};
  for (const std::vector<std::size_t>& plan : plans) {
    LineList list = ListOf("one\ntwo\nthree ms\nfour\n", plan);
    ASSERT_EQ(list.Count(), 4u);
    list.Delete(1);  // the lines after it move up
    list.Replace(0, "first ms");
    std::string outside = "elsewhere";
    list.Replace(2, outside);
    outside = "changed";  // the list holds its own copy
    list.Append("late ms x");
    list.Replace(1, list.Get(1).substr(0, 3));  // its own prefix: kept by reference
    list.Replace(3, list.Get(3).substr(0, 7));
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"first ms", "thr", "elsewhere", "late ms"}));
    // Lines copied in go through the rule as the file's own lines do.
    FilterLines(list);
    EXPECT_EQ(Lines(list), (std::vector<std::string>{"first", "late"}));
    list.Delete(1);
    list.Delete(0);
    EXPECT_EQ(list.Count(), 0u);
  }
}

TEST(LineList, AppendToAnEmptyListAndGrow) {
  LineList list;
  list.Append("abc def");
  list.Replace(0, list.Get(0).substr(0, 3));
  // Growing the table moves it; the lines must still be found.
  for (int i = 0; i < 5000; ++i) list.Append(std::to_string(i));
  EXPECT_EQ(list.Count(), 5001u);
  EXPECT_EQ(list.Get(0), "abc");
  EXPECT_EQ(list.Get(5000), "4999");
}

}  // namespace
}  // namespace mscut
