/*
 * Runs TrimmedText over a table of texts: it cuts from the end alone, so "x. . \t\x01" shrinks to
 * "x" and "..." to nothing, while inner periods and leading blanks stay.
 */
#include "platform/sys_error.h"

#include <gtest/gtest.h>

#include <string>

namespace mscut {
namespace {

TEST(SysError, TextLosesTrailingBlanksAndPeriodsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"Access is denied.\r\n", "Access is denied"},
      {"No such file or directory", "No such file or directory"},
      {"x. . \t\x01", "x"},
      {std::string("a.b\0", 4), "a.b"},
      {"...", ""},
      {"", ""},
      {" lead stays. ", " lead stays"},
  };
  for (const auto& [text, trimmed] : cases)
    EXPECT_EQ(platform::TrimmedText(text), trimmed) << testing::PrintToString(text);
}

}  // namespace
}  // namespace mscut
