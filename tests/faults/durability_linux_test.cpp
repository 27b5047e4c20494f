// What puts the rewrite on the disk, held at the run's system calls: the
// rename that puts the new content in place lasts only once its folder is
// flushed.
#include <sys/stat.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <string>

#include "support/files.h"
#include "support/process.h"
#include "support/report.h"
#include "support/traced_linux.h"

namespace mscut {
namespace {

using namespace test;

// A rename is on the disk only once its folder is: after the rename that puts
// the new content in place, the run flushes the folder that holds the file.
TEST(Durability, FolderIsFlushedAfterTheRename) {
  TempDir dir;
  const std::string log = dir.Write("log.txt", "a ms\nb\n");
  struct stat folder {};
  ASSERT_EQ(::stat(dir.Path().c_str(), &folder), 0);
  bool renamed = false, flushed_after = false;
  RunOptions options;
  options.args = {log};
  options.trace_from_open_of = log;
  options.at_syscall = [&](const SyscallStop& stop) {
    if (!stop.entry && IsRename(stop.number) && stop.result == 0) renamed = true;
    if (stop.entry && renamed && (stop.number == SYS_fsync || stop.number == SYS_fdatasync) &&
        DescriptorLeadsTo(stop.pid, stop.args[0], folder))
      flushed_after = true;
    return AfterStop::kGoOn;
  };
  RunResult run = RunMscut(options);
  ExpectTracedReady(run);
  EXPECT_TRUE(renamed);
  EXPECT_TRUE(flushed_after);
}

}  // namespace
}  // namespace mscut
