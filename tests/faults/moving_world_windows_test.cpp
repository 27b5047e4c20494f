// The world moving under a run on Windows, for real: another program that
// holds the file, maps it as a viewer does, changes its attributes alone,
// or cuts it while its old bytes are copied. The file is never left torn,
// and nothing is left beside it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sys_error.h"
#include "support/failure.h"
#include "support/files.h"
#include "support/handles_windows.h"
#include "support/held_windows.h"
#include "support/process.h"
#include "support/report.h"
#include "support/sample.h"

namespace mscut {
namespace {

namespace fs = std::filesystem;
using namespace test;

fs::path P(const std::string& utf8) { return fs::path(Wide(utf8)); }

// The system's text for an error, as a message ends with it.
std::string Text(DWORD error) { return platform::SystemErrorText(static_cast<int>(error)) + "."; }

TEST(MovingWorldWindows, ASecondHandleOnTheFile) {
  struct Case {
    DWORD access;
    DWORD share;
    std::string kind;
    std::string message;
  };
  const Case cases[] = {
      // Another process writes to it: it is not even read.
      {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, "EFOpenError", "Cannot open file"},
      // Another process reads it: it is read, but not written while they read.
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, "EFCreateError",
       "Cannot create file"},
  };
  for (const Case& c : cases) {
    LogFixture f;
    OwnedHandle holder(test::OpenFile(f.log, c.access, c.share, OPEN_EXISTING));
    RunResult run = RunOn(f.log);
    ExpectFailed(run, c.kind, c.message + " \"" + f.log + "\". " + Text(ERROR_SHARING_VIOLATION));
    holder.Reset();
    EXPECT_EQ(ReadBytes(f.log), kBefore);
    EXPECT_EQ(f.Left(), std::vector<std::string>{"log.txt"});
  }
}

// Another program maps the file and lets go of its handles, as a viewer
// does: the file cannot be moved over, and while it is mapped it cannot be
// cut. A file that would shrink keeps its old bytes, and nothing is left
// beside it; one that keeps its size or grows is written where it stands.
TEST(MovingWorldWindows, AFileThatAnotherProgramMapsIsNeverLeftTorn) {
  struct Case {
    std::string before;
    std::string after;  // empty: not rewritten
  };
  const Case cases[] = {
      {kBefore, ""},
      {"ms a", "ms\r\n"},  // the same size
      {"ms ", "ms\r\n"},
  };
  for (const Case& c : cases) {
    LogFixture f;
    WriteBytes(f.log, c.before);
    OwnedHandle file(test::OpenFile(f.log, GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    OPEN_EXISTING));
    OwnedHandle mapping(::CreateFileMappingW(file.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    ASSERT_NE(mapping.Get(), nullptr);
    const void* view = ::MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    file.Reset();
    RunResult run = RunOn(f.log);
    if (c.after.empty()) {
      ExpectFailed(run, "EFCreateError", CannotText("create", f.log, Text(ERROR_USER_MAPPED_FILE)));
    } else {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.out, "Ready!\r\n");
    }
    ::UnmapViewOfFile(view);
    mapping.Reset();
    EXPECT_EQ(ReadBytes(f.log), c.after.empty() ? c.before : c.after);
    EXPECT_EQ(f.Left(), std::vector<std::string>{"log.txt"});
  }
}

TEST(MovingWorldWindows, AChangeOfAttributesAloneIsNoChangeOfTheFile) {
  enum class Moment { kRead, kNewFileWritten, kCopy };
  struct When {
    Moment moment;
    const char* what;
  };
  const When moments[] = {
      {Moment::kRead, "while it is read"},
      {Moment::kNewFileWritten, "once the new file is written"},
      {Moment::kCopy, "while its old bytes are copied for a write in place"},
  };
  struct Change {
    DWORD attributes;
    const char* what;
    bool refused;
  };
  const Change changes[] = {
      {FILE_ATTRIBUTE_NORMAL, "the archive bit cleared", false},
      {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, "marked not to be indexed",
       false},
      {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, "made read-only", true},
  };
  for (const When& when : moments) {
    for (const Change& change : changes) {
      const std::string what = std::string(change.what) + " " + when.what;
      TempDir dir;
      const std::string log = dir.Write("log.txt", kBefore);
      const bool in_place = when.moment == Moment::kCopy;
      if (in_place) fs::create_hard_link(P(log), P(dir.File("other.txt")));
      bool changed = false;
      DWORD attributes = 0;  // the file's, once changed
      HeldRun run =
          RunHeldAtCalls(log, {"ReadFile", "WriteFile", "FlushFileBuffers"}, [&](HeldCall& call) {
            if (changed) return;
            const std::string function = call.function;
            const std::string name = NameOfHandle(call.process, call.registers.Rcx);
            const bool part = name.starts_with(".log.txt.mscut-part-");
            switch (when.moment) {
              case Moment::kRead:
                changed =
                    function == "ReadFile" && IsHandleOn(call.process, call.registers.Rcx, log);
                break;
              case Moment::kNewFileWritten:
                changed =
                    function == "FlushFileBuffers" && name.starts_with(".log.txt.mscut-") && !part;
                break;
              case Moment::kCopy:
                changed = function == "WriteFile" && part;
                break;
            }
            if (!changed) return;
            const std::int64_t before = ChangeTime(log);
            SetAttributes(log, change.attributes);
            attributes = Attributes(log);
            EXPECT_NE(ChangeTime(log), before) << what << ": the change time did not move";
          });
      ASSERT_TRUE(changed) << what;
      const std::vector<std::string> names = in_place
                                                 ? std::vector<std::string>{"log.txt", "other.txt"}
                                                 : std::vector<std::string>{"log.txt"};
      if (change.refused) {
        EXPECT_EQ(run.exit_code, 1u) << what;
        EXPECT_EQ(
            Masked(run.err),
            Report("EFCreateError",
                   CannotText("create", log, platform::SystemErrorText(ERROR_ACCESS_DENIED) + ".")))
            << what;
        EXPECT_EQ(ReadBytes(log), kBefore) << what;
      } else {
        EXPECT_EQ(run.exit_code, 0u) << what << run.err;
        EXPECT_EQ(run.out, "Ready!\r\n") << what;
        EXPECT_EQ(ReadBytes(log), kAfter) << what;
        if (in_place) {
          EXPECT_EQ(ReadBytes(dir.File("other.txt")), kAfter) << what;
        }
      }
      // A write in place gives the file the archive bit again, as any write
      // does; the new file has the attributes that the file had last.
      if (!in_place || change.refused) {
        EXPECT_EQ(Attributes(log), attributes) << what;
      }
      EXPECT_EQ(dir.Names(), names) << what;
      SetAttributes(log, FILE_ATTRIBUTE_NORMAL);
    }
  }
}

TEST(MovingWorldWindows, AFileCutWhileItsOldBytesAreCopiedIsLeftAsItIs) {
  TempDir dir;
  const std::string log = dir.Write("log.txt", kBefore);
  const std::string host_path = HostPath(log);
  if (host_path.empty())
    GTEST_SKIP() << "only under wine can another program cut a file that mscut holds shut";
  fs::create_hard_link(P(log), P(dir.File("other.txt")));  // written where it stands
  bool truncated = false;
  HeldRun run = RunHeldAtCalls(log, {"SetFilePointerEx"}, [&](HeldCall&) {
    if (truncated) return;
    truncated = true;
    EXPECT_EQ(RunToEnd("Z:\\usr\\bin\\truncate -s 5 \"" + host_path + "\""), 0);
  });
  EXPECT_TRUE(truncated);
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_TRUE(run.err.starts_with("Exception EReadError in module ")) << run.err;
  EXPECT_EQ(ReadBytes(log), std::string(kBefore, 5));
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"log.txt", "other.txt"}));
}

}  // namespace
}  // namespace mscut
