// Read errors of a real file system: a FUSE mount of a backing folder whose
// reads fail at a given byte, from the start or once a page has been read.
// A byte the system cannot give never becomes a byte: the run says it could
// not read the file, and the file keeps every byte it had.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/fuse_mount_linux.h"
#include "support/process.h"
#include "support/report.h"
#include "support/sample.h"

namespace mscut {
namespace {

using namespace test;

// A log of many pages: its bytes and a byte in a page well past the first
// read of the run.
std::string LongLog() {
  std::string log;
  while (log.size() < (3u << 20)) log += "request 12ms\nidle\n";
  return log;
}

struct FailCase {
  const char* what;
  std::string bytes;
  std::uint64_t offset;  // the byte whose page fails
};

std::vector<FailCase> FailCases() {
  return {
      {"a small log, at its first byte", kBefore, 0},
      {"a small log, at its last byte", kBefore, sizeof kBefore - 2},
      {"a long log, in a late page", LongLog(), (5u << 20) / 2},
  };
}

void ExpectReadErrorAndKept(const RunResult& run, const FuseMount& mount,
                            const std::string& bytes) {
  ExpectFailed(run, "EReadError",
               CannotText("read", mount.Mounted("log.txt"), "Input/output error"));
  const std::string left = ReadBytes(mount.Backing("log.txt"));
  EXPECT_EQ(left.find('\0'), std::string::npos) << "NUL bytes written over the file";
  EXPECT_TRUE(left == bytes) << "the file lost its bytes";
  EXPECT_EQ(mount.Names(), std::vector<std::string>{"log.txt"});
}

TEST(ReadErrors, PageThatFailsFromTheStartIsAReadErrorAndKeepsTheFile) {
  for (const bool nobody : {false, true}) {
    for (const FailCase& c : FailCases()) {
      SCOPED_TRACE(std::string(c.what) + (nobody ? ", as nobody" : ", as root"));
      FuseMount mount({"--fail-reads=log.txt:" + std::to_string(c.offset)});
      if (!mount.Reason().empty()) GTEST_SKIP() << mount.Reason();
      WriteBytes(mount.Backing("log.txt"), c.bytes);
      RunOptions options;
      options.args = {mount.Mounted("log.txt")};
      if (nobody) {
        mount.GiveToNobody("log.txt");
        options.program = PublicCopyOfMscut(mount.Dir().Path());
        options.unprivileged = true;
      }
      ExpectReadErrorAndKept(RunMscut(options), mount, c.bytes);
    }
  }
}

// The page read once, by another reader, then dropped from the cache (each
// open drops it); the run's own read of it fails.
TEST(ReadErrors, PageThatReadOnceAndThenFailsIsAReadErrorAndKeepsTheFile) {
  for (const FailCase& c : FailCases()) {
    SCOPED_TRACE(c.what);
    FuseMount mount({"--fail-reads=log.txt:" + std::to_string(c.offset), "--fail-reads-after=1"});
    if (!mount.Reason().empty()) GTEST_SKIP() << mount.Reason();
    WriteBytes(mount.Backing("log.txt"), c.bytes);
    ASSERT_TRUE(ReadBytes(mount.Mounted("log.txt")) == c.bytes) << "the first read fails";
    RunOptions options;
    options.args = {mount.Mounted("log.txt")};
    ExpectReadErrorAndKept(RunMscut(options), mount, c.bytes);
  }
}

// The page read once by the run itself, and then dropped from the cache
// (each open drops it) at every system call the run makes after its open:
// whatever the run reads again of it fails. Each byte is read once, so the
// run gets its lines; a run that read a page again would have nothing of it
// to write.
TEST(ReadErrors, PageThatFailsAfterTheRunReadItIsNotReadAgain) {
  struct Case {
    const char* what;
    std::string bytes;
    std::uint64_t offset;
    std::string after;
  };
  std::string long_after;
  const std::string long_log = LongLog();
  for (std::size_t i = 0; i < long_log.size(); i += sizeof "request 12ms\nidle\n" - 1)
    long_after += "request\r\n";
  const Case cases[] = {
      {"a small log", kBefore, 0, kAfter},
      {"a long log", long_log, (5u << 20) / 2, long_after},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FuseMount mount({"--fail-reads=log.txt:" + std::to_string(c.offset), "--fail-reads-after=1"});
    if (!mount.Reason().empty()) GTEST_SKIP() << mount.Reason();
    WriteBytes(mount.Backing("log.txt"), c.bytes);
    const std::string path = mount.Mounted("log.txt");
    RunOptions options;
    options.args = {path};
    options.trace_from_open_of = path;
    options.at_syscall = [&](const SyscallStop& stop) {
      // Once it writes its message the file is done with, and the run goes
      // on untraced, as the leak checker of a sanitized build needs.
      if (stop.entry && stop.number == SYS_write && stop.args[0] == 1) return AfterStop::kRelease;
      if (stop.entry) ::close(::open(path.c_str(), O_RDONLY));
      return AfterStop::kGoOn;
    };
    RunResult run = RunMscut(options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "Ready!\r\n");
    const std::string left = ReadBytes(mount.Backing("log.txt"));
    EXPECT_EQ(left.find('\0'), std::string::npos) << "NUL bytes written over the file";
    EXPECT_TRUE(left == c.after) << "not the file's lines: "
                                 << testing::PrintToString(left.substr(0, 64));
    EXPECT_EQ(mount.Names(), std::vector<std::string>{"log.txt"});
  }
}

// A file system that cannot change modes: the new content still takes the
// file's place, with the rule applied.
TEST(NoChmodFileSystem, RunIsReadyWithTheNewBytes) {
  FuseMount mount({"--no-chmod"});
  if (!mount.Reason().empty()) GTEST_SKIP() << mount.Reason();
  WriteBytes(mount.Backing("log.txt"), kBefore);
  RunResult run = RunOn(mount.Mounted("log.txt"));
  ExpectReady(run);
  EXPECT_EQ(ReadBytes(mount.Backing("log.txt")), kAfter);
  EXPECT_EQ(mount.Names(), std::vector<std::string>{"log.txt"});
}

}  // namespace
}  // namespace mscut
