// The ways a run can fail on Windows, provoked for real: read-only, hidden
// and system files, failing standard streams, the report's own form. After
// each failure the file keeps its bytes and its attributes, and nothing is
// left beside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "platform/sys_error.h"
#include "support/debugged_windows.h"
#include "support/failure.h"
#include "support/files.h"
#include "support/handles_windows.h"
#include "support/process.h"
#include "support/report.h"
#include "support/sample.h"

namespace mscut {
namespace {

using namespace test;

// The system's text for an error, as a message ends with it.
std::string Text(DWORD error) { return platform::SystemErrorText(static_cast<int>(error)) + "."; }

TEST(FailureWindows, ReadOnlyHiddenAndSystemFilesAreLeftAsTheyAre) {
  for (DWORD attributes :
       {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM,
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE}) {
    LogFixture f;
    SetAttributes(f.log, attributes);
    const DWORD before = Attributes(f.log);
    RunResult run = RunOn(f.log);
    ExpectFailed(run, "EFCreateError", CannotText("create", f.log, Text(ERROR_ACCESS_DENIED)));
    EXPECT_EQ(ReadBytes(f.log), kBefore);
    EXPECT_EQ(Attributes(f.log), before);
    EXPECT_EQ(f.Left(), std::vector<std::string>{"log.txt"});
    SetAttributes(f.log, FILE_ATTRIBUTE_NORMAL);
  }
}

TEST(FailureWindows, FailedReadInTheWaitAfterReady) {
  LogFixture f;
  OwnedHandle write_only(
      test::OpenFile(f.dir.File("input.txt"), GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS));
  RunOptions options;
  options.args = {f.log};
  options.stdin_kind = Stream::kFd;
  options.stdin_fd = write_only.Value();
  RunResult run = RunMscut(options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "Ready!\r\n");
  EXPECT_EQ(Masked(run.err), Report("EInOutError", "File access denied."));
  EXPECT_EQ(ReadBytes(f.log), kAfter);
}

TEST(FailureWindows, FailedWritesOnStandardOutput) {
  TempDir dir;
  WriteBytes(dir.File("out.txt"), "");
  struct Case {
    bool broken_pipe;  // else a file open for reading only
    std::string arg;
    int exit_code;
    std::string err;
  };
  // A short message waits in the buffer until the end, where a failed write
  // goes unreported; one that fills the buffer is written at once and fails.
  const std::string long_arg(200, 'p');
  const Case cases[] = {
      {true, "short", 0, ""},
      {true, long_arg, 1, Report("EInOutError", "I/O error 232.")},  // ERROR_NO_DATA
      {false, "short", 0, ""},
      {false, long_arg, 1, Report("EInOutError", "File access denied.")},
  };
  for (const Case& c : cases) {
    OwnedHandle out;
    if (c.broken_pipe) {
      HANDLE read = nullptr, write = nullptr;
      ASSERT_TRUE(::CreatePipe(&read, &write, nullptr, 0));
      ::CloseHandle(read);
      out.Reset(write);
    } else {
      out.Reset(test::OpenFile(dir.File("out.txt"), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    }
    RunOptions options;
    options.args = {c.arg};
    options.stdout_kind = Stream::kFd;
    options.stdout_fd = out.Value();
    RunResult run = RunMscut(options);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.arg.size();
    EXPECT_EQ(Masked(run.err), c.err) << c.arg.size();
  }
}

// The report is in the OEM code page, as a console shows it; the message on
// standard output stays in the ANSI one.
TEST(FailureWindows, ReportIsInTheOemCodePage) {
  if (!WesternCodePages()) GTEST_SKIP() << "needs the code pages ANSI 1252 and OEM 437";
  TempDir dir;
  std::string log = dir.Write("caf\xc3\xa9.txt", kBefore);  // U+00E9: E9 in ANSI, 82 in OEM
  SetAttributes(log, FILE_ATTRIBUTE_HIDDEN);
  RunResult run = RunOn(log);
  EXPECT_EQ(Masked(run.err),
            Report("EFCreateError", "Cannot create file \"" + dir.Path() + "\\caf\x82.txt\". " +
                                        Text(ERROR_ACCESS_DENIED)));
  SetAttributes(log, FILE_ATTRIBUTE_NORMAL);
  run = RunOn(dir.File("gone\xc3\xa9.txt"));
  EXPECT_EQ(run.out, "File " + dir.Path() + "\\gone\xe9.txt doesn't exist\r\n");
}

// The place is an offset into the program's image, the same in every run,
// and inside its code.
TEST(FailureWindows, ReportPlaceIsStableAndInsideTheCode) {
  LogFixture f;
  WriteBytes(f.log, std::string("a\0b", 3));
  std::string first = RunOn(f.log).err;
  std::string second = RunOn(f.log).err;
  EXPECT_EQ(first, second);
  std::smatch where;
  ASSERT_TRUE(std::regex_search(first, where, std::regex(" at ([0-9A-F]{8})\\.")));
  const DWORD offset = std::stoul(where[1].str(), nullptr, 16);

  const std::string image = ReadBytes(MscutPath());
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image.data() + dos->e_lfanew);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  bool in_code = false;
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    if ((section->Characteristics & IMAGE_SCN_CNT_CODE) != 0 && offset >= section->VirtualAddress &&
        offset < section->VirtualAddress + section->Misc.VirtualSize)
      in_code = true;
  }
  EXPECT_TRUE(in_code) << first;
}

// What the system is offered: an attached debugger sees the error first, as
// an exception of mscut's own code with the error's place as its parameter;
// passed on, it comes back, and the run reports and ends as without one.
TEST(FailureWindows, AnAttachedDebuggerSeesTheErrorFirst) {
  LogFixture f;
  SetAttributes(f.log, FILE_ATTRIBUTE_READONLY);
  std::uintptr_t base = 0;
  std::vector<std::uintptr_t> offered;  // the places of the errors seen
  const DebuggedRun run = RunDebugged(f.log, [&](HANDLE, const DEBUG_EVENT& event) -> DWORD {
    if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT)
      base = reinterpret_cast<std::uintptr_t>(event.u.CreateProcessInfo.lpBaseOfImage);
    if (event.dwDebugEventCode != EXCEPTION_DEBUG_EVENT) return DBG_CONTINUE;
    const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
    if (record.ExceptionCode == 0xE04D5343 && event.u.Exception.dwFirstChance != 0 &&
        record.NumberParameters == 1)
      offered.push_back(record.ExceptionInformation[0]);
    // Passed on, as a debugger's user would; the loader's breakpoint is ours.
    return record.ExceptionCode == EXCEPTION_BREAKPOINT ? DBG_CONTINUE : DBG_EXCEPTION_NOT_HANDLED;
  });
  SetAttributes(f.log, FILE_ATTRIBUTE_NORMAL);

  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(Masked(run.err),
            Report("EFCreateError", CannotText("create", f.log, Text(ERROR_ACCESS_DENIED))));
  ASSERT_EQ(offered.size(), 1u);
  char place[32];
  std::snprintf(place, sizeof place, " at %08llX.",
                static_cast<unsigned long long>(offered[0] - base));
  EXPECT_NE(run.err.find(place), std::string::npos) << run.err;
  EXPECT_EQ(ReadBytes(f.log), kBefore);
}

}  // namespace
}  // namespace mscut
