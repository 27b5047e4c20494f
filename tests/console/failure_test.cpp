// The failures that every system provokes alike: a file that is no text,
// and closed standard streams. After each failure the file keeps its bytes
// and nothing is left beside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/failure.h"
#include "support/files.h"
#include "support/process.h"
#include "support/report.h"
#include "support/sample.h"

namespace mscut {
namespace {

using namespace test;

// Wherever the NUL is, the file is refused whole: in the first block that
// a scan takes, or past it, on the first line or a later one.
TEST(Failure, NulByteMeansNotText) {
  const std::string cases[] = {
      std::string("m\0s\0 \0x\0\n\0", 10),  // UTF-16
      std::string(70, 'z') + std::string(1, '\0') + "ms\n",
      std::string(64, 'z') + "\n" + std::string(1, '\0') + " ms\n",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    LogFixture f;
    WriteBytes(f.log, bytes);
    ExpectFailed(RunOn(f.log), "EReadError", NulText(f.log));
    EXPECT_EQ(ReadBytes(f.log), bytes);
    EXPECT_EQ(f.Left(), std::vector<std::string>{"log.txt"});
  }
}

TEST(Failure, ClosedStandardStreams) {
  const std::string binary("a\0ms\n", 5);
  struct Case {
    const char* what;
    Stream RunOptions::*stream;
    std::string before;
    std::string out;
    std::string err;  // empty: none at all
    std::string after;
  };
  const Case cases[] = {
      // No standard output: the first message fails with 105. The file was
      // rewritten already: the message comes after the save.
      {"output", &RunOptions::stdout_kind, kBefore, "", Report("EInOutError", "I/O error 105."),
       kAfter},
      // No standard input: 104 in the wait, after "Ready!", which the report
      // writes out first.
      {"input", &RunOptions::stdin_kind, kBefore, "Ready!\r\n",
       Report("EInOutError", "I/O error 104."), kAfter},
      // No standard error: the report is lost, the status is not.
      {"error", &RunOptions::stderr_kind, binary, "", "", binary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogFixture f;
    WriteBytes(f.log, c.before);
    RunOptions options;
    options.args = {f.log};
    options.*c.stream = Stream::kClosed;
    RunResult run = RunMscut(options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(Masked(run.err), c.err);
    EXPECT_EQ(ReadBytes(f.log), c.after);
    EXPECT_EQ(f.Left(), std::vector<std::string>{"log.txt"});
  }
}

}  // namespace
}  // namespace mscut
