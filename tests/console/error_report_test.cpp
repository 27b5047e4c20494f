/*
 * Checks the exact report text, CRLFs included, for errors that differ only in their message.
 */
#include "console/error_report.h"

#include <gtest/gtest.h>

namespace mscut {
namespace {

TEST(FormatReport, AddsAPeriodOnlyWhereOneIsMissing) {
  // Only the last character counts: a space after the period earns another, an empty message none.
  const std::pair<std::string, std::string> cases[] = {
      {"Stream write error", "Stream write error."},
      {"Cannot open file \"/a.\". ", "Cannot open file \"/a.\". ."},
      {"Ends with a period.", "Ends with a period."},
      {"", ""},
      {"100% %s %n %p", "100% %s %n %p."},  // never a format
  };
  for (const auto& [message, line] : cases) {
    Error error(kEWriteError, message, nullptr);
    // An empty message still takes up a line.
    EXPECT_EQ(FormatReport(error, "mscut", 0x1A2B),
              "Exception EWriteError in module mscut at 00001A2B.\r\n" + line + "\r\n");
  }
}

}  // namespace
}  // namespace mscut
