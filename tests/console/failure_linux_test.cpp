// The ways a run can fail on Linux, provoked for real: file modes as
// an unprivileged user, a file-size limit, a memory limit, a failed read and
// a broken pipe on the standard streams. After each failure the file keeps
// its bytes and nothing is left beside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "support/failure.h"
#include "support/files.h"
#include "support/process.h"
#include "support/report.h"
#include "support/sample.h"

namespace mscut {
namespace {

using namespace test;

TEST(FailureLinux, FileModesAsAnUnprivilegedUser) {
  struct Case {
    mode_t mode;
    mode_t folder_mode;  // 0777: a rename over the file would be allowed
    std::string kind;
    std::string verb;  // what the run cannot do with the file
  };
  const Case cases[] = {
      {0000, 0755, "EFOpenError", "open"},
      {0444, 0755, "EFCreateError", "create"},
      {0444, 0777, "EFCreateError", "create"},
  };
  for (const Case& c : cases) {
    LogFixture f;
    ::chmod(f.log.c_str(), c.mode);
    ::chmod(f.dir.Path().c_str(), c.folder_mode);
    RunOptions options;
    options.program = PublicCopyOfMscut(f.dir.Path());
    options.args = {f.log};
    options.unprivileged = true;
    RunResult run = RunMscut(options);
    ExpectFailed(run, c.kind, CannotText(c.verb, f.log, "Permission denied"));
    EXPECT_EQ(ReadBytes(f.log), kBefore);
    EXPECT_EQ(f.Left(), std::vector<std::string>{"log.txt"});
  }
}

TEST(FailureLinux, FileBehindAFolderTheUserMayNotSearchDoesNotExist) {
  // The folder may be read, so its names can be listed, but not searched:
  // to the user, no file can be reached through it.
  LogFixture f;
  TempDir bin;
  RunOptions options;
  options.program = PublicCopyOfMscut(bin.Path());
  options.args = {f.log};
  options.unprivileged = true;
  ::chmod(f.dir.Path().c_str(), 0666);
  RunResult run = RunMscut(options);
  ::chmod(f.dir.Path().c_str(), 0755);
  EXPECT_EQ(run.out, NoFileMessage(f.log));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(ReadBytes(f.log), kBefore);
}

TEST(FailureLinux, FileSizeLimitIsAWriteErrorAndKeepsTheFile) {
  LogFixture f;
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "abcms x\n";  // 7 bytes each once rewritten
  WriteBytes(f.log, big);
  RunOptions options;
  options.args = {f.log};
  options.file_size_limit = 100000;
  RunResult run = RunMscut(options);
  ExpectFailed(run, "EWriteError", "Stream write error.");
  EXPECT_EQ(ReadBytes(f.log), big);
  EXPECT_EQ(f.Left(), std::vector<std::string>{"log.txt"});
}

// A line longer than the memory mscut may have is rewritten all the same:
// its window does not grow for it.
TEST(FailureLinux, LineLongerThanTheMemoryLimitIsRewritten) {
  if (kSanitized) {
    GTEST_SKIP() << "a sanitizer (AddressSanitizer or ThreadSanitizer) maps terabytes of shadow "
                    "memory at start, so no address-space limit can stand for a small memory";
  }
  LogFixture f;
  const std::string line(96 << 20, 'x');
  WriteBytes(f.log, line + " ms\n");
  RunOptions options;
  options.args = {f.log};
  options.memory_limit = 64 << 20;
  ExpectReady(RunMscut(options));
  EXPECT_EQ(ReadBytes(f.log), line + "\r\n");
  EXPECT_EQ(f.Left(), std::vector<std::string>{"log.txt"});
}

// Memory too short for even the smallest window is EOutOfMemory, with the
// file kept. The limits climb from one too small for the program to start
// until one lets it run: the first that it runs under is short of windows.
TEST(FailureLinux, MemoryLimitIsOutOfMemoryAndKeepsTheFile) {
  if (kSanitized) {
    GTEST_SKIP() << "a sanitizer (AddressSanitizer or ThreadSanitizer) maps terabytes of shadow "
                    "memory at start, so no address-space limit can stand for a small memory";
  }
  LogFixture f;
  std::string log;
  while (log.size() < (4u << 20)) log += "GET /a took=5ms 200\n";
  WriteBytes(f.log, log);
  bool out_of_memory = false;
  for (std::uint64_t limit = 512 << 10; limit < (16u << 20) && !out_of_memory; limit += 64 << 10) {
    RunOptions options;
    options.args = {f.log};
    options.memory_limit = limit;
    RunResult run = RunMscut(options);
    // Too short to start at all: killed, or the C library gives up first.
    if (run.signal != 0 || (run.exit_code != 0 && run.err.find("Exception") != 0)) continue;
    SCOPED_TRACE("an address-space limit of " + std::to_string(limit) + " bytes");
    if (run.out == "Ready!\r\n") break;
    ExpectFailed(run, "EOutOfMemory", "Out of memory.");
    EXPECT_EQ(ReadBytes(f.log), log);
    EXPECT_EQ(f.Left(), std::vector<std::string>{"log.txt"});
    out_of_memory = true;
  }
  EXPECT_TRUE(out_of_memory) << "no limit left the program short of a window";
}

TEST(FailureLinux, FailedReadInTheWaitAfterReady) {
  LogFixture f;
  int directory = ::open(f.dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
  RunOptions options;
  options.args = {f.log};
  options.stdin_kind = Stream::kFd;
  options.stdin_fd = directory;
  RunResult run = RunMscut(options);
  ::close(directory);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "Ready!\r\n");
  EXPECT_EQ(Masked(run.err), Report("EInOutError", "I/O error " + std::to_string(EISDIR) + "."));
  EXPECT_EQ(ReadBytes(f.log), kAfter);
}

TEST(FailureLinux, BrokenPipeOnStandardOutput) {
  struct Case {
    std::string arg;
    int exit_code;
    std::string err;
  };
  // A short message waits in the buffer until the end, where a failed write
  // goes unreported; one that fills the buffer is written at once and fails.
  const Case cases[] = {
      {"short", 0, ""},
      {std::string(200, 'p'), 1, Report("EInOutError", "I/O error " + std::to_string(EPIPE) + ".")},
  };
  for (const Case& c : cases) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);
    RunOptions options;
    options.args = {c.arg};
    options.stdout_kind = Stream::kFd;
    options.stdout_fd = pipe_fds[1];
    RunResult run = RunMscut(options);
    ::close(pipe_fds[1]);
    EXPECT_EQ(run.signal, 0);  // SIGPIPE does not kill it
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(Masked(run.err), c.err);
  }
}

// The place is found one byte back from where the raise returns to, so that
// a raise that is a function's last instruction still names that function.
TEST(FailureLinux, ReportPlaceIsStableAndNamesTheRaisingFunction) {
  struct Case {
    const char* raiser;
    bool needs_root;  // to be refused as another user
    std::function<void(const LogFixture&, RunOptions&)> set_up;
  };
  const Case cases[] = {
      {"mscut::LoadLines", false,
       [](const LogFixture& f, RunOptions&) { WriteBytes(f.log, std::string("a\0b", 3)); }},
      {"mscut::SaveLines", true,  // EFCreateError
       [](const LogFixture& f, RunOptions& options) {
         ::chmod(f.log.c_str(), 0444);
         options.program = PublicCopyOfMscut(f.dir.Path());
         options.unprivileged = true;
       }},
      {"mscut::SaveLines", false,  // EWriteError
       [](const LogFixture& f, RunOptions& options) {
         WriteBytes(f.log, std::string(4096, 'x') + "ms\n" + std::string(4096, 'y') + " ms\n");
         options.file_size_limit = 4096;
       }},
      {"mscut::ConsoleOutput::WriteLine", false,
       [](const LogFixture&, RunOptions& options) { options.stdout_kind = Stream::kClosed; }},
      {"mscut::ReadLineAndDiscard", false,
       [](const LogFixture&, RunOptions& options) { options.stdin_kind = Stream::kClosed; }},
  };
  for (const Case& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    LogFixture f;
    RunOptions options;
    options.args = {f.log};
    c.set_up(f, options);
    std::string first = RunMscut(options).err;
    std::string second = RunMscut(options).err;
    std::smatch where;
    ASSERT_TRUE(std::regex_search(first, where, std::regex(" at ([0-9A-F]{8})\\.")))
        << c.raiser << ": " << first;
    EXPECT_EQ(first, second) << c.raiser;  // the same despite address randomisation

    std::string command = "addr2line -f -C -e '" + MscutPath() + "' 0x" + where[1].str();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[4096] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    ::pclose(pipe);
    EXPECT_TRUE(std::string(line).starts_with(c.raiser)) << c.raiser << ": " << line << first;
  }
}

}  // namespace
}  // namespace mscut
