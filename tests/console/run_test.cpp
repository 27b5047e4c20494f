// The whole run of the real binary: its three outcomes, the bytes it writes
// and what its wait for Enter takes from standard input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/report.h"
#include "support/sample.h"

namespace mscut {
namespace {

using namespace test;

TEST(Run, ExampleRoad) {
  TempDir dir;
  std::string log = dir.Write("log.txt", "a 5ms b\r\nnone\nx ms\r12ms");
  RunResult run = RunWith({log});
  ExpectReady(run);
  EXPECT_EQ(ReadBytes(log), "a\r\nx\r\n\r\n");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"log.txt"});  // nothing left beside it
}

TEST(Run, ArgumentsChooseTheOutcome) {
  TempDir dir;
  const std::string before = "keep ms\nfoo\n";
  struct Case {
    std::vector<std::string> args;  // "@" stands for the file's path, "@dir" for the folder's
    std::string out;
    bool rewritten;
  };
  const std::string file = dir.File("my log.txt");
  const Case cases[] = {
      {{}, kNoParams, false},
      {{""}, kNoParams, false},  // an empty word is no argument
      {{"", "@"}, "Ready!\r\n", true},
      {{"@", "later", "words"}, "Ready!\r\n", true},
      {{"@dir"}, NoFileMessage(dir.Path()), false},
      {{"no/such/../file.txt"}, NoFileMessage("no/such/../file.txt"), false},  // not expanded
      {{" x "}, NoFileMessage(" x "), false},                                  // not trimmed
      {{"%s%n%p%x"}, NoFileMessage("%s%n%p%x"), false},
  };
  for (const Case& c : cases) {
    WriteBytes(file, before);
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
      args.push_back(arg == "@" ? file : arg == "@dir" ? dir.Path() : arg);
    RunResult run = RunWith(args);
    EXPECT_EQ(run.exit_code, 0) << testing::PrintToString(c.args);
    EXPECT_EQ(run.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadBytes(file), c.rewritten ? "keep\r\n" : before) << testing::PrintToString(c.args);
  }
}

// Lines and bytes around the sizes that the scans and the join take in one
// block: the whole run must give the same bytes as the rule, line by line
// (and a NUL past the first block is refused: see Failure.NulByteMeansNotText).
TEST(Run, BlockEdgesGiveTheRulesBytes) {
  struct Case {
    std::string before;
    std::string after;
  };
  const std::string x33(33, 'x'), x34(34, 'x'), x63(63, 'y');
  const Case cases[] = {
      {x33 + " ms\n" + x34 + " ms\r\n", x33 + "\r\n" + x34 + "\r\n"},
      {"a ms\n" + x63 + "ms\n", "a\r\n\r\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string log = dir.Write("log.txt", c.before);
    RunResult run = RunWith({log});
    EXPECT_EQ(run.exit_code, 0) << testing::PrintToString(c.before);
    EXPECT_EQ(ReadBytes(log), c.after) << testing::PrintToString(c.before);
  }
}

TEST(Run, FileWithoutMsBecomesEmpty) {
  TempDir dir;
  std::string log = dir.Write("log.txt", "MS\nnothing here\n\n");
  RunResult run = RunWith({log});
  EXPECT_EQ(run.out, "Ready!\r\n");
  EXPECT_EQ(ReadBytes(log), "");
}

TEST(Run, WaitTakesOneLineAndNothingBeyondItsLastBlock) {
  struct Case {
    std::string input;
    std::string unread;
  };
  const Case cases[] = {
      {"", ""},
      {"abc\r\ndef\r\n", ""},  // one block holds both lines; the rest of it is dropped
      {"abc\r\n" + std::string(200, 'x'), std::string(77, 'x')},
      {"abc\x1a" + std::string(200, 'x') + "\n",
       std::string(76, 'x') + "\n"},  // Ctrl-Z ends the line
      {"abc\r" + std::string(200, 'x') + "\n" + std::string(100, 'y'),
       std::string(49, 'y')},  // a lone CR does not
      {std::string(200, 'x') + "\n" + std::string(100, 'y'), std::string(45, 'y')},
  };
  TempDir dir;
  for (const Case& c : cases) {
    RunResult run = RunWith({dir.File("absent")}, c.input);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.unread_input, c.unread) << testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace mscut
