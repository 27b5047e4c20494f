#include "platform/file.h"
#include "platform/process.h"
#include "platform/replace.h"
#include "platform/std_streams.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "console/console_text.h"
#include "support/files.h"
#include "support/handles_windows.h"
#include "support/sample.h"

namespace mscut {
namespace {

using namespace test;

TEST(PlatformWindows, ErrorCodesReadAsTheReportNamesThem) {
  const std::pair<int, std::string> cases[] = {
      {2, "File not found"},
      {3, "Invalid filename"},
      {4, "Too many open files"},
      {5, "File access denied"},
      {100, "Read beyond end of file"},
      {101, "Disk full"},
      {106, "Invalid numeric input"},
      {32, "I/O error 32"},    // sharing violation
      {112, "I/O error 112"},  // the disk is full, in Windows' own number
      {232, "I/O error 232"},  // the pipe is being closed
  };
  for (const auto& [error, text] : cases) {
    platform::IoCode io = platform::ToIoCode(error);
    EXPECT_EQ(InOutMessage(io.code, io.in_report_table), text) << error;
  }
}

// The system's own texts end with a period and a line end; a message puts
// its own period after the text, so both go, and nothing before them.
TEST(PlatformWindows, SystemTextLosesTrailingBlanksAndPeriods) {
  for (DWORD error : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}) {
    char buffer[256];
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, error, 0, buffer, sizeof buffer, nullptr);
    const std::string raw(buffer, n);
    ASSERT_TRUE(raw.ends_with(".\r\n")) << error << ": " << testing::PrintToString(raw);
    EXPECT_EQ(platform::SystemErrorText(static_cast<int>(error)), raw.substr(0, raw.size() - 3))
        << error;
  }
  EXPECT_EQ(platform::SystemErrorText(0x2000FFFF), "");  // no text at all
}

TEST(PlatformWindows, PathsInMessagesAreInTheAnsiCodePage) {
  if (!WesternCodePages()) GTEST_SKIP() << "needs the code pages ANSI 1252 and OEM 437";
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xc3\xa9.txt", "caf\xe9.txt"},
      {"\xd0\xb6\xd1\x83.txt", "??.txt"},  // no Cyrillic in 1252
      {"\xc4\x81.txt", "a.txt"},           // the system's closest match
  };
  for (const auto& [path, ansi] : cases) EXPECT_EQ(platform::PathForMessage(path), ansi) << path;

  std::string here = platform::PathForMessage(platform::FullPathForMessage("."));
  EXPECT_EQ(platform::FullPathForMessage("sub/../caf\xc3\xa9.txt"), here + "\\caf\xe9.txt");
  EXPECT_EQ(platform::ToConsoleCodePage("caf\xe9 \xfc"), "caf\x82 \x81");
}

TEST(PlatformWindows, ProgramNameAndImageOffset) {
  EXPECT_EQ(platform::ProgramName(), "platform_test.exe");
  const auto* image = reinterpret_cast<const char*>(::GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
  const void* code =
      reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(&platform::ImageOffset));
  EXPECT_LT(platform::ImageOffset(code), nt->OptionalHeader.SizeOfImage);
  EXPECT_EQ(platform::ImageOffset(image), 0u);
}

TEST(PlatformWindows, FileExistsForFilesOnly) {
  TempDir dir;
  std::string hidden = dir.Write("hidden.txt", "x");
  SetAttributes(hidden, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(platform::FileExists(dir.Write("plain.txt", "x")));
  EXPECT_TRUE(platform::FileExists(hidden));
  EXPECT_FALSE(platform::FileExists(dir.Path()));
  EXPECT_FALSE(platform::FileExists(dir.File("missing.txt")));
  EXPECT_FALSE(platform::FileExists(dir.File("missing\\deeper.txt")));
  // Paths that the file system cannot answer for name no file, unless they
  // name a device that is there.
  EXPECT_FALSE(platform::FileExists("\\\\mscut-nosuchhost\\share\\x.txt"));
  EXPECT_FALSE(platform::FileExists("\\\\.\\pipe\\mscut-none"));
  EXPECT_TRUE(platform::FileExists("NUL"));
  SetAttributes(hidden, FILE_ATTRIBUTE_NORMAL);
}

// Reads the whole file, as a run does; the reading is over once it returns.
std::string ReadWhole(platform::HeldFile& file) {
  std::string bytes;
  char buffer[4096];
  for (std::size_t got = 1; got != 0;) {
    EXPECT_EQ(file.Read(buffer, sizeof buffer, got), 0);
    bytes.append(buffer, got);
  }
  EXPECT_TRUE(file.EndRead());
  return bytes;
}

// While it is read, the file is shut against writers; once read, it is
// theirs again until it is replaced.
TEST(PlatformWindows, AHeldFileIsShutAgainstWritersOnlyWhileItIsRead) {
  TempDir dir;
  const std::string log = dir.Write("log.txt", kBefore);
  platform::HeldFile file;
  ASSERT_EQ(file.Open(log), platform::OpenResult::Opened());
  EXPECT_EQ(file.Identity().size, sizeof kBefore - 1);
  const std::wstring name = Wide(log);
  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  EXPECT_EQ(::CreateFileW(name.c_str(), GENERIC_WRITE, all, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(ReadWhole(file), kBefore);
  OwnedHandle writer(test::OpenFile(log, GENERIC_WRITE, all, OPEN_EXISTING));
  EXPECT_NE(writer.Get(), INVALID_HANDLE_VALUE);
}

// A file written to, replaced or removed between its reading and its
// rewrite is no longer the file that was read: it is left as it now is.
TEST(PlatformWindows, AFileChangedSinceItWasReadIsLeftAsItIs) {
  enum class Change { kAppended, kWrittenOver, kTimeSetBack, kMadeAnew, kReplaced, kRemoved };
  struct Case {
    Change change;
    const char* what;
    std::string after;  // empty: gone
  };
  const std::string over = "FIRST" + std::string(kBefore).substr(5);
  const Case cases[] = {
      {Change::kAppended, "appended", std::string(kBefore) + "more 1ms\n"},
      {Change::kWrittenOver, "written over at the same size", over},
      {Change::kTimeSetBack, "written over at the same size, its time set back", over},
      {Change::kMadeAnew, "removed and made anew at the same size, its time set back", over},
      {Change::kReplaced, "replaced", "other 2ms\n"},
      {Change::kRemoved, "removed", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string log = dir.Write("log.txt", kBefore);
    // Last written long ago: any write now shows in the file's times.
    FILETIME old{};
    old.dwHighDateTime = 0x01C0'0000;
    auto set_back = [&] {
      OwnedHandle file(test::OpenFile(log, FILE_WRITE_ATTRIBUTES, 0, OPEN_EXISTING));
      ASSERT_TRUE(::SetFileTime(file.Get(), nullptr, nullptr, &old));
    };
    set_back();
    platform::HeldFile file;
    ASSERT_EQ(file.Open(log), platform::OpenResult::Opened());
    ASSERT_EQ(ReadWhole(file), kBefore);
    const std::wstring name = Wide(log);
    switch (c.change) {
      case Change::kAppended:
      case Change::kWrittenOver: {
        const bool append = c.change == Change::kAppended;
        OwnedHandle other(test::OpenFile(log, append ? FILE_APPEND_DATA : GENERIC_WRITE,
                                         FILE_SHARE_READ, OPEN_EXISTING));
        const std::string bytes = append ? "more 1ms\n" : "FIRST";
        DWORD done = 0;
        ASSERT_TRUE(::WriteFile(other.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &done,
                                nullptr));
        break;
      }
      case Change::kTimeSetBack:
      case Change::kMadeAnew: {
        // Until the system's clock of change times has moved on, which it
        // does coarsely: the change must be one that it shows.
        const std::int64_t before = ChangeTime(log);
        ASSERT_NE(before, 0) << "this file system keeps no change time";
        for (int tries = 0; ChangeTime(log) == before; ++tries) {
          ASSERT_LT(tries, 100000) << "the change time does not move";
          if (c.change == Change::kMadeAnew) {
            ASSERT_TRUE(::DeleteFileW(name.c_str()));
          }
          OwnedHandle other(test::OpenFile(log, GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS));
          DWORD done = 0;
          ASSERT_TRUE(::WriteFile(other.Get(), over.data(), static_cast<DWORD>(over.size()), &done,
                                  nullptr));
          other.Reset();
          set_back();
        }
        break;
      }
      case Change::kReplaced: {
        const std::string other = dir.Write("other.txt", c.after);
        ASSERT_TRUE(::MoveFileExW(Wide(other).c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING));
        break;
      }
      case Change::kRemoved:
        ASSERT_TRUE(::DeleteFileW(name.c_str()));
        break;
    }
    platform::ReplaceResult result = platform::ReplaceContent(file, kAfter, sizeof kAfter - 1);
    EXPECT_EQ(result.outcome, platform::ReplaceOutcome::kChanged) << c.what;
    if (c.after.empty()) {
      EXPECT_FALSE(platform::FileExists(log)) << c.what;
      EXPECT_EQ(dir.Names(), std::vector<std::string>{}) << c.what;
    } else {
      EXPECT_EQ(ReadBytes(log), c.after) << c.what;
      EXPECT_EQ(dir.Names(), std::vector<std::string>{"log.txt"}) << c.what;
    }
  }
}

// Every name that a file beside the log is tried under is taken: the log
// cannot be rewritten, which is what is told, and it keeps its bytes.
TEST(PlatformWindows, AFolderWithEveryNameTakenIsToldSo) {
  struct Case {
    const char* what;
    std::string prefix;  // of the names taken
    bool held;           // a handle that stops the move: written in place
  };
  const std::string pid = std::to_string(::GetCurrentProcessId());
  const Case cases[] = {
      {"the new content's", ".log.txt.mscut-" + pid + "-", false},
      {"the old bytes' copy's", ".log.txt.mscut-part-" + pid + "-", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string log = dir.Write("log.txt", kBefore);
    for (int attempt = 0; attempt < 200; ++attempt)
      dir.Write(c.prefix + std::to_string(attempt), "taken");
    const std::vector<std::string> names = dir.Names();
    platform::HeldFile file;
    ASSERT_EQ(file.Open(log), platform::OpenResult::Opened());
    ASSERT_EQ(ReadWhole(file), kBefore);
    OwnedHandle holder;
    if (c.held) holder.Reset(test::OpenFile(log, FILE_READ_ATTRIBUTES, 0, OPEN_EXISTING));
    platform::ReplaceResult result = platform::ReplaceContent(file, kAfter, sizeof kAfter - 1);
    holder.Reset();
    EXPECT_EQ(result.outcome, platform::ReplaceOutcome::kCreate) << c.what;
    EXPECT_EQ(result.error, ERROR_CANNOT_MAKE) << c.what;
    EXPECT_EQ(ReadBytes(log), kBefore) << c.what;
    EXPECT_EQ(dir.Names(), names) << c.what;
  }
}

// A copy of the old bytes under the name that this run's copy is to get is
// another run's, which holds the file: the file is left as it is, that copy
// too, and this run's copy, unfinished, goes.
TEST(PlatformWindows, ACopyNameThatIsTakenIsAnotherRunsAndLeavesTheFile) {
  TempDir dir;
  const std::string log = dir.Write("log.txt", kBefore);
  std::filesystem::create_hard_link(Wide(log), Wide(dir.File("other.txt")));
  const std::string copy = CopyNameOf(log);
  dir.Write(copy, "another run's");
  platform::HeldFile file;
  ASSERT_EQ(file.Open(log), platform::OpenResult::Opened());
  ASSERT_EQ(ReadWhole(file), kBefore);
  platform::ReplaceResult result = platform::ReplaceContent(file, kAfter, sizeof kAfter - 1);
  EXPECT_EQ(result.outcome, platform::ReplaceOutcome::kBusy);
  EXPECT_EQ(ReadBytes(log), kBefore);
  EXPECT_EQ(ReadBytes(dir.File(copy)), "another run's");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{copy, "log.txt", "other.txt"}));
}

// What a standard handle is taken for is settled at the start: a console
// (any character device) gets each message at once, a file or a pipe at the
// end, and no handle, or one of no known type, is closed.
TEST(PlatformWindows, StandardHandlesAreTakenAtTheStart) {
  TempDir dir;
  HANDLE pipe_read = nullptr, pipe_write = nullptr;
  ASSERT_TRUE(::CreatePipe(&pipe_read, &pipe_write, nullptr, 0));
  OwnedHandle reader(pipe_read), writer(pipe_write);
  OwnedHandle file(
      test::OpenFile(dir.File("out.txt"), GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS));
  OwnedHandle nul(
      test::OpenFile("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  HANDLE stale = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), file.Get(), ::GetCurrentProcess(), &stale, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
  ::CloseHandle(stale);  // a number that stands for nothing now
  struct Case {
    const char* what;
    HANDLE handle;
    bool open;
    bool console;
  };
  const Case cases[] = {
      {"pipe", writer.Get(), true, false},
      {"file", file.Get(), true, false},
      {"NUL", nul.Get(), true, true},
      {"no handle", nullptr, false, false},
      {"invalid", INVALID_HANDLE_VALUE, false, false},
      {"stale", stale, false, false},
  };
  const HANDLE original = ::GetStdHandle(STD_OUTPUT_HANDLE);
  for (const Case& c : cases) {
    ::SetStdHandle(STD_OUTPUT_HANDLE, c.handle);
    platform::Startup(0, nullptr);
    ::SetStdHandle(STD_OUTPUT_HANDLE, original);
    EXPECT_EQ(platform::StdStreamOpen(platform::StdStream::kOutput), c.open) << c.what;
    EXPECT_EQ(platform::StdStreamIsConsole(platform::StdStream::kOutput), c.console) << c.what;
  }
  platform::Startup(0, nullptr);
}

}  // namespace
}  // namespace mscut
