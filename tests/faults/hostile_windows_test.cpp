// Paths that lead to no file to rewrite on Windows: devices, pipes, shares
// that cannot be reached. None is read or waited on.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/sys_error.h"
#include "support/failure.h"
#include "support/handles_windows.h"
#include "support/process.h"
#include "support/report.h"

namespace mscut {
namespace {

using namespace test;

// The system's text for an error, as a message ends with it.
std::string Text(DWORD error) { return platform::SystemErrorText(static_cast<int>(error)) + "."; }

// Only a disk file is read. A named pipe whose writer never writes, and the
// NUL device, are let go at once instead of being waited on or emptied.
TEST(HostileWindows, DevicesAreNoFilesToRead) {
  const std::string pipe = "\\\\.\\pipe\\mscut-test-" + std::to_string(::GetCurrentProcessId());
  OwnedHandle server(::CreateNamedPipeW(Wide(pipe).c_str(), PIPE_ACCESS_OUTBOUND,
                                        PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
  ASSERT_NE(server.Get(), INVALID_HANDLE_VALUE);
  const std::pair<std::string, std::string> cases[] = {
      {pipe, pipe},
      {"NUL", "\\\\.\\NUL"},
  };
  for (const auto& [path, shown] : cases) {
    ExpectFailed(RunOn(path), "EFOpenError",
                 CannotText("open", shown, Text(ERROR_INVALID_FUNCTION)));
  }
}

// A path that the file system cannot answer for names no file: a share
// that cannot be reached, a pipe that no one serves.
TEST(HostileWindows, UnreachablePathsNameNoFile) {
  const std::string none = "\\\\.\\pipe\\mscut-none-" + std::to_string(::GetCurrentProcessId());
  for (const std::string& path :
       {std::string("\\\\mscut-nosuchhost\\share\\log.txt"),
        std::string("\\\\?\\UNC\\mscut-nosuchhost\\share\\log.txt"), none}) {
    RunResult run = RunOn(path);
    EXPECT_EQ(run.exit_code, 0) << path;
    EXPECT_EQ(run.out, "File " + path + " doesn't exist\r\n") << path;
    EXPECT_EQ(run.err, "") << path;
  }
}

}  // namespace
}  // namespace mscut
