#include "platform/file.h"
#include "platform/std_streams.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "console/console_text.h"

namespace mscut {
namespace {

TEST(PlatformLinux, FullPathFoldsByTextAlone) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/../c", "/a/c"},
      {"//a///./b/", "/a/b"},
      {"/../../x", "/x"},  // nothing above the root
      {"/", "/"},
      {"log.txt", here + "/log.txt"},
      {"./x/../log.txt", here + "/log.txt"},
  };
  for (const auto& [path, full] : cases)
    EXPECT_EQ(platform::FullPathForMessage(path), full) << path;
}

TEST(PlatformLinux, ErrnoReadsAsTheReportNamesIt) {
  const std::pair<int, std::string> cases[] = {
      {ENOENT, "File not found"},
      {ENOTDIR, "Invalid filename"},
      {ENAMETOOLONG, "Invalid filename"},
      {EMFILE, "Too many open files"},
      {ENFILE, "Too many open files"},
      {EACCES, "File access denied"},
      {EPERM, "File access denied"},
      {ENOSPC, "Disk full"},
      {EDQUOT, "Disk full"},
      {EIO, "I/O error 5"},  // the system's own number, not the table's 5
      {EPIPE, "I/O error 32"},
  };
  for (const auto& [error, text] : cases) {
    platform::IoCode io = platform::ToIoCode(error);
    EXPECT_EQ(InOutMessage(io.code, io.in_report_table), text) << error;
  }
  EXPECT_EQ(InOutMessage(105, true), "I/O error 105");
}

// No text of the C library ends with a blank or a period, which a message
// would have twice: each comes whole, as the library has it.
TEST(PlatformLinux, SystemTextIsTheLibrarysWhole) {
  EXPECT_EQ(platform::SystemErrorText(EACCES), "Permission denied");
  EXPECT_EQ(platform::SystemErrorText(ENOENT), "No such file or directory");
  for (int error = 0; error < 256; ++error)
    EXPECT_EQ(platform::SystemErrorText(error), std::strerror(error)) << error;
}

}  // namespace
}  // namespace mscut
