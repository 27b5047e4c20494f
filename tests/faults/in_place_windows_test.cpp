// The road in place on Windows while the world moves, each fault provoked for
// real under the test as the run's debugger: a kill at each moment of the
// write, Ctrl+C and Ctrl+Break in the run's console, a folder that takes no
// file, another program that opens what the run made. The file ends whole:
// its old bytes, its new ones, or, once the next run has mended what a kill
// left, its old bytes cut once; and nothing of mscut's stays beside it but
// the copy that a report names.
#include <windows.h>

#include <gtest/gtest.h>
#include <shlobj.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/sys_error.h"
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

// STATUS_CONTROL_C_EXIT: how a console program that a stop ended ends.
constexpr DWORD kStopped = 0xC000013A;

// A log with a second name, "other.txt", so that it is written where it
// stands.
std::string LinkedLog(const TempDir& dir, const std::string& bytes) {
  const std::string log = dir.Write("log.txt", bytes);
  fs::create_hard_link(P(log), P(dir.File("other.txt")));
  return log;
}

// The user's own folder for copies whose file's folder takes none.
std::string OwnFolder() {
  wchar_t data[MAX_PATH];
  EXPECT_EQ(::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, data),
            S_OK);
  std::string folder;
  for (const wchar_t* c = data; *c != 0; ++c) folder += static_cast<char>(*c);
  return folder + "\\mscut";
}

// The moments of the write in place at which a test acts, each told from
// the run's calls: the write of the copy of the old bytes (before any byte
// of the file changes), the first write of the file's new bytes, a write
// when half of one has landed, and the flush of the file once all have.
enum class Moment { kCopy, kFirstWrite, kHalfWritten, kFlush };

class MomentWatch {
 public:
  MomentWatch(Moment moment, std::string log) : moment_(moment), log_(std::move(log)) {}

  // True once, at the call where the moment is.
  bool Reached(HeldCall& call) {
    if (reached_) return false;
    const bool write = std::string(call.function) == "WriteFile";
    const bool on_log = IsHandleOn(call.process, call.registers.Rcx, log_);
    switch (moment_) {
      case Moment::kCopy:
        reached_ =
            write &&
            NameOfHandle(call.process, call.registers.Rcx).starts_with(".log.txt.mscut-part-");
        break;
      case Moment::kFirstWrite:
        reached_ = write && on_log;
        break;
      case Moment::kHalfWritten:
        // The first write of the file that is more than a byte lands half;
        // the next one is the moment.
        if (write && on_log && halved_) {
          reached_ = true;
        } else if (write && on_log && call.registers.R8 >= 2) {
          call.registers.R8 /= 2;
          halved_ = true;
        }
        break;
      case Moment::kFlush:
        reached_ = !write && on_log;
        break;
    }
    return reached_;
  }
  bool WasReached() const { return reached_; }

 private:
  Moment moment_;
  std::string log_;
  bool halved_ = false;
  bool reached_ = false;
};

struct MomentCase {
  Moment moment;
  const char* what;
};

const MomentCase kMoments[] = {
    {Moment::kCopy, "while the old bytes are copied"},
    {Moment::kFirstWrite, "at the first write of the new bytes"},
    {Moment::kHalfWritten, "with half of a write of the new bytes landed"},
    {Moment::kFlush, "with every new byte written, before its flush"},
};

// A log whose new content is shorter, and one whose new content is longer
// (the file is then made long first, and its new end written first).
const Contents kLogs[] = {RequestLog(40, false), RequestLog(40, true)};

// A second run on a file that the first writes in place, held at its first
// write of the new bytes: the first holds the file alone, and its copy of
// the old bytes tells the second why it cannot open it. The second touches
// nothing; the first then ends its rewrite.
TEST(InPlaceWindows, ASecondRunWhileTheFirstWritesIsToldSoAndTouchesNothing) {
  const Contents& log = kLogs[0];
  TempDir dir;
  const std::string path = LinkedLog(dir, log.before);
  MomentWatch watch(Moment::kFirstWrite, path);
  RunResult second;
  const HeldRun first = RunHeldAtCalls(path, {"WriteFile"}, [&](HeldCall& call) {
    if (watch.Reached(call)) second = RunWith({path});
  });
  ASSERT_TRUE(watch.WasReached());
  ExpectReport(second, Report("EFOpenError", BusyText(path) + "."));
  EXPECT_EQ(first.exit_code, 0u) << first.err;
  EXPECT_EQ(ReadBytes(path), log.after);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"log.txt", "other.txt"}));
}

// A run killed at any moment of its write in place leaves the file as it
// was, or beside the copy of its old bytes, whole, hidden and found by the
// next run from the file alone. The next run puts them back and cuts them
// once: through either name the file holds the one clean cut, and nothing
// is left beside it.
TEST(InPlaceWindows, AKilledRunIsMendedByTheNext) {
  for (const Contents& log_bytes : kLogs) {
    for (const MomentCase& c : kMoments) {
      const std::string what =
          std::string(c.what) +
          (log_bytes.after.size() > log_bytes.before.size() ? ", growing" : ", shrinking");
      TempDir dir;
      const std::string log = LinkedLog(dir, log_bytes.before);
      const std::string copy = CopyNameOf(log);
      MomentWatch watch(c.moment, log);
      HeldRun run = RunHeldAtCalls(log, {"WriteFile", "FlushFileBuffers"}, [&](HeldCall& call) {
        if (watch.Reached(call)) call.Kill();
      });
      ASSERT_TRUE(watch.WasReached()) << what;
      EXPECT_EQ(run.exit_code, kKilled) << what;
      if (c.moment == Moment::kCopy) {
        // The unfinished copy went with the run.
        EXPECT_EQ(ReadBytes(log), log_bytes.before) << what;
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"log.txt", "other.txt"})) << what;
      } else {
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{copy, "log.txt", "other.txt"})) << what;
        EXPECT_EQ(ReadBytes(dir.File(copy)), log_bytes.before) << what;
        EXPECT_NE(Attributes(dir.File(copy)) & FILE_ATTRIBUTE_HIDDEN, 0u) << what;
      }
      ExpectReady(RunOn(log));
      EXPECT_EQ(ReadBytes(log), log_bytes.after) << what;
      EXPECT_EQ(ReadBytes(dir.File("other.txt")), log_bytes.after) << what;
      EXPECT_EQ(dir.Names(), (std::vector<std::string>{"log.txt", "other.txt"})) << what;
    }
  }
}

// A run killed once every new byte is written, and a line appended to the
// file before the next run: the file is no longer what the stopped run could
// have left. Both stay as they are, and the report tells the way back.
TEST(InPlaceWindows, AFileChangedSinceAKillKeepsItsCopyAndTheReportsWayBackWorks) {
  const Contents bytes = RequestLog(40, false);
  TempDir dir;
  const std::string log = LinkedLog(dir, bytes.before);
  const std::string copy = dir.File(CopyNameOf(log));
  MomentWatch watch(Moment::kFlush, log);
  HeldRun killed = RunHeldAtCalls(log, {"FlushFileBuffers"}, [&](HeldCall& call) {
    if (watch.Reached(call)) call.Kill();
  });
  ASSERT_TRUE(watch.WasReached());
  ASSERT_EQ(killed.exit_code, kKilled);
  const std::string appended = bytes.after + "later 1ms\n";
  {
    OwnedHandle file(test::OpenFile(log, FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_EXISTING));
    DWORD done = 0;
    ASSERT_TRUE(::WriteFile(file.Get(), "later 1ms\n", 10, &done, nullptr));
  }
  const std::string command =
      "attrib -h \"" + copy + "\" && copy /y /b \"" + copy + "\" \"" + log + "\"";
  ExpectFailed(
      RunOn(log), "EFOpenError",
      "Cannot open file \"" + log + "\". A stopped mscut run left its old bytes in \"" + copy +
          "\", and the file was changed since: to put them back, copy that file over it (" +
          command + "); to keep the file as it is, remove that copy.");
  EXPECT_EQ(ReadBytes(log), appended);
  EXPECT_EQ(ReadBytes(copy), bytes.before);

  // The way back, as the report gives it to a command prompt: the old bytes
  // are the file's, through both its names, and it is as visible as before.
  ASSERT_EQ(RunToEnd("cmd /c " + command), 0);
  EXPECT_EQ(ReadBytes(log), bytes.before);
  EXPECT_EQ(ReadBytes(dir.File("other.txt")), bytes.before);
  EXPECT_EQ(Attributes(log) & FILE_ATTRIBUTE_HIDDEN, 0u);
  // The copy left there is the file's own bytes now: the next run takes it
  // for what a stopped run left, and cuts the file once.
  ExpectReady(RunOn(log));
  EXPECT_EQ(ReadBytes(log), bytes.after);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"log.txt", "other.txt"}));
}

// What stands under the copy's name and cannot be read as a copy (here a
// folder) is no way back: the run says so, and leaves it and the file.
TEST(InPlaceWindows, WhatCannotBeTakenForACopyIsToldAndLeft) {
  TempDir dir;
  const std::string log = LinkedLog(dir, kBefore);
  const std::string copy = dir.File(CopyNameOf(log));
  fs::create_directory(P(copy));
  const std::string command =
      "attrib -h \"" + copy + "\" && copy /y /b \"" + copy + "\" \"" + log + "\"";
  ExpectFailed(RunOn(log), "EFOpenError",
               "Cannot open file \"" + log + "\". A stopped mscut run left its old bytes in \"" +
                   copy + "\", which cannot be put back (" +
                   platform::SystemErrorText(ERROR_ACCESS_DENIED) + "): to put them back, " +
                   "copy that file over it (" + command +
                   "); to keep the file as it is, remove that copy.");
  EXPECT_EQ(ReadBytes(log), kBefore);
  EXPECT_TRUE(fs::is_directory(P(copy)));
}

// Why the way back makes the copy visible first: a copy of a hidden file
// over another, as Explorer and CopyFileW make it, gives that one the
// hidden attribute too, and mscut leaves a hidden file alone.
TEST(InPlaceWindows, ACopyOfTheHiddenCopyOverTheFileWouldHideIt) {
  TempDir dir;
  const std::string log = dir.Write("log.txt", kAfter);
  const std::string copy = dir.Write(".mscut-old-1-2", kBefore);
  SetAttributes(copy, FILE_ATTRIBUTE_HIDDEN);
  ASSERT_TRUE(::CopyFileW(Wide(copy).c_str(), Wide(log).c_str(), FALSE));
  EXPECT_EQ(ReadBytes(log), kBefore);
  if ((Attributes(log) & FILE_ATTRIBUTE_HIDDEN) == 0)
    GTEST_SKIP() << "this system's CopyFileW gives the file it writes no hidden attribute "
                    "(wine's does not; Windows's gives it the source's attributes)";
  const RunResult run = RunOn(log);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("Exception EFCreateError in module ")) << run.err;
  EXPECT_EQ(ReadBytes(log), kBefore);
  SetAttributes(log, FILE_ATTRIBUTE_NORMAL);
}

// For the test's own process, which shares the run's console while it types
// a stop into it: the stop is nothing to it.
BOOL WINAPI NoStop(DWORD) { return TRUE; }

// Types Ctrl+C or Ctrl+Break into the console of the run `process`: false,
// with the system's error in `error`, where the system gives no such stop.
bool TypeStop(DWORD process, DWORD event, DWORD& error) {
  ::FreeConsole();
  bool typed = ::AttachConsole(process) && ::GenerateConsoleCtrlEvent(event, 0);
  error = typed ? 0 : ::GetLastError();
  ::FreeConsole();
  return typed;
}

// Ctrl+C and Ctrl+Break typed into the run's console at moments of its write
// in place: the run ends as a stop ends it, with no message, once the file
// is whole. Before any byte of the file changed it is left as it was; once
// the write has begun the old bytes go back; once the new ones are all
// written they stay. Nothing is left beside the file. The run's thread is
// held from the stop until its handler has run, so that the stop is seen
// where it came.
TEST(InPlaceWindows, AStopInTheRunsConsoleWaitsUntilTheFileIsWhole) {
  ::SetConsoleCtrlHandler(NoStop, TRUE);
  struct Key {
    DWORD event;
    const char* what;
  };
  const Key keys[] = {{CTRL_C_EVENT, "Ctrl+C"}, {CTRL_BREAK_EVENT, "Ctrl+Break"}};
  struct When {
    Moment moment;
    const char* what;
    bool rewritten;
  };
  const When moments[] = {
      {Moment::kCopy, "while the old bytes are copied", false},
      {Moment::kFirstWrite, "at the first write of the new bytes", false},
      {Moment::kFlush, "with every new byte written, before its flush", true},
  };
  for (const Key& key : keys) {
    for (const When& when : moments) {
      const std::string what = std::string(key.what) + " " + when.what;
      TempDir dir;
      const std::string log = LinkedLog(dir, kBefore);
      MomentWatch watch(when.moment, log);
      bool typed = false;
      DWORD error = 0;
      DWORD stopped = 0;  // the run's thread that the stop came to
      DWORD handler = 0;  // the thread that runs the stop's handler
      bool handled = false;
      OwnedHandle held;  // the run's thread, held until the handler has run
      HoldOptions options;
      options.flags = CREATE_NO_WINDOW;
      options.on_event = [&](const DEBUG_EVENT& event) {
        const DWORD code = event.dwDebugEventCode;
        if (!typed) return;
        if (code == CREATE_THREAD_DEBUG_EVENT && handler == 0) handler = event.dwThreadId;
        if (code == EXCEPTION_DEBUG_EVENT && event.dwThreadId == stopped && !handled &&
            held.Get() == nullptr &&
            event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_SINGLE_STEP) {
          // One step on from the call: under wine the stop's handler is
          // started from that thread, which it has done by now.
          held.Reset(::OpenThread(THREAD_SUSPEND_RESUME, FALSE, stopped));
          EXPECT_NE(::SuspendThread(held.Get()), static_cast<DWORD>(-1)) << what;
        }
        if (code == EXIT_THREAD_DEBUG_EVENT && event.dwThreadId == handler) {
          handled = true;
          if (held.Get() != nullptr) {
            EXPECT_NE(::ResumeThread(held.Get()), static_cast<DWORD>(-1)) << what;
          }
          held.Reset();
        }
      };
      HeldRun run = RunHeldAtCalls(
          log, {"WriteFile", "FlushFileBuffers"},
          [&](HeldCall& call) {
            if (!watch.Reached(call)) return;
            typed = TypeStop(::GetProcessId(call.process), key.event, error);
            stopped = call.thread_id;
          },
          options);
      ASSERT_TRUE(watch.WasReached()) << what;
      if (!typed && key.event == CTRL_BREAK_EVENT) {
        // Wine's console server sends Ctrl+C alone to the processes of a
        // console; the run goes on to its end then.
        std::cout << "[  INFO    ] not shown: " << what << ": the system types no Ctrl+Break"
                  << " (GenerateConsoleCtrlEvent: error " << error << ")\n";
        continue;
      }
      EXPECT_TRUE(typed) << what << ": error " << error;
      EXPECT_TRUE(handled) << what << ": the stop's handler never ended";
      EXPECT_EQ(run.exit_code, kStopped) << what << run.err;
      EXPECT_EQ(run.out, "") << what;
      EXPECT_EQ(run.err, "") << what;
      const std::string left = when.rewritten ? kAfter : kBefore;
      EXPECT_EQ(ReadBytes(log), left) << what;
      EXPECT_EQ(ReadBytes(dir.File("other.txt")), left) << what;
      EXPECT_EQ(dir.Names(), (std::vector<std::string>{"log.txt", "other.txt"})) << what;
    }
  }
}

// A folder that takes no new name and gives none up, made so from outside
// Windows (under wine, by the host's immutable flag, which binds every user)
// and put back as it was when the object goes.
class FixedFolder {
 public:
  explicit FixedFolder(const std::string& path) : host_(HostPath(path)) {
    fixed_ = !host_.empty() && RunToEnd("Z:\\usr\\bin\\chattr +i \"" + host_ + "\"") == 0;
  }
  FixedFolder(const FixedFolder&) = delete;
  FixedFolder& operator=(const FixedFolder&) = delete;
  ~FixedFolder() {
    if (fixed_) {
      EXPECT_EQ(RunToEnd("Z:\\usr\\bin\\chattr -i \"" + host_ + "\""), 0);
    }
  }
  bool Fixed() const { return fixed_; }

 private:
  std::string host_;
  bool fixed_ = false;
};

// The names of mscut's own for the file at `log` in the user's own folder:
// its copy, and the copy's unfinished name.
std::vector<std::string> OwnCopiesOf(const std::string& log) {
  std::vector<std::string> copies;
  const std::string copy = CopyNameOf(log, false);
  for (const std::string& name : NamesIn(OwnFolder())) {
    if (name == copy || name.starts_with(".log.txt.mscut-part-")) copies.push_back(name);
  }
  return copies;
}

// Where the file's folder takes no new file, the copy of its old bytes goes
// to the user's own folder: a run killed during the write leaves it there,
// and the next run finds it and mends the file. Where that folder takes none
// either, the file cannot be rewritten, and is left as it is. (All in one
// case: it fixes the user's own folder, which every run shares.)
TEST(InPlaceWindows, WhereTheFolderTakesNoCopyTheUsersOwnFolderHoldsIt) {
  const Contents bytes = RequestLog(40, false);
  TempDir dir;
  const std::string log = dir.Write("log.txt", bytes.before);
  const std::string own = OwnFolder();
  fs::create_directories(P(own));
  const std::string copy = own + "\\" + CopyNameOf(log, false);
  FixedFolder fixed(dir.Path());
  if (!fixed.Fixed())
    GTEST_SKIP() << "no folder can be made to take no file here (under wine as root: the "
                    "host's chattr +i)";
  MomentWatch watch(Moment::kFirstWrite, log);
  HeldRun killed = RunHeldAtCalls(log, {"WriteFile"}, [&](HeldCall& call) {
    if (watch.Reached(call)) call.Kill();
  });
  ASSERT_TRUE(watch.WasReached());
  EXPECT_EQ(killed.exit_code, kKilled);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"log.txt"});
  EXPECT_EQ(OwnCopiesOf(log), std::vector<std::string>{CopyNameOf(log, false)});
  EXPECT_EQ(ReadBytes(copy), bytes.before);
  ExpectReady(RunOn(log));
  EXPECT_EQ(ReadBytes(log), bytes.after);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"log.txt"});
  EXPECT_EQ(OwnCopiesOf(log), std::vector<std::string>{});

  WriteBytes(log, bytes.before);  // over the same file: its folder takes no new one
  FixedFolder own_fixed(own);
  ASSERT_TRUE(own_fixed.Fixed());
  ExpectFailed(RunOn(log), "EFCreateError",
               CannotText("create", log, platform::SystemErrorText(ERROR_ACCESS_DENIED) + "."));
  EXPECT_EQ(ReadBytes(log), bytes.before);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"log.txt"});
  EXPECT_EQ(OwnCopiesOf(log), std::vector<std::string>{});
}

// The new content cannot replace the file (another program holds it open
// without sharing it), and a program that opens each new file beside it as
// soon as it sees one (a scanner, an indexer), reading it and sharing all
// but its removal, is at work meanwhile: mscut's files beside the log are
// its own alone until they go, and they go. The file is written where it
// stands.
TEST(InPlaceWindows, FilesBesideTheLogGoWhoeverTriesToOpenThem) {
  TempDir dir;
  const std::string log = dir.Write("log.txt", kBefore);
  OwnedHandle holder(test::OpenFile(log, FILE_READ_ATTRIBUTES, 0, OPEN_EXISTING));
  std::vector<std::string> seen;
  std::vector<std::unique_ptr<OwnedHandle>> opened;
  HeldRun run = RunHeldAtCalls(
      log, {"CreateFileW", "DeleteFileW", "SetFileInformationByHandle"}, [&](HeldCall&) {
        for (const std::string& name : dir.Names()) {
          if (!name.starts_with(".log.txt.mscut-")) continue;
          seen.push_back(name);
          HANDLE file =
              ::CreateFileW(Wide(dir.File(name)).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
          if (file != INVALID_HANDLE_VALUE) opened.push_back(std::make_unique<OwnedHandle>(file));
        }
      });
  EXPECT_EQ(run.out, "Ready!\r\n") << run.err;
  EXPECT_FALSE(seen.empty()) << "no file of mscut's beside the log was ever seen";
  EXPECT_EQ(opened.size(), 0u) << "another program could open a file of mscut's";
  opened.clear();
  holder.Reset();
  EXPECT_EQ(ReadBytes(log), kAfter);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"log.txt"});
}

// A write in place that fails once the file has been cut to its new size:
// the old bytes are put back from their copy, which then goes; where they
// cannot be put back either, the copy of them stays beside the file. The
// writes to the file fail for real, each given a handle that stands for
// nothing.
TEST(InPlaceWindows, AFailedWriteInPlacePutsTheOldBytesBack) {
  struct Case {
    const char* what;
    int failing;  // how many of the writes to the file fail
    bool restored;
  };
  const Case cases[] = {
      {"the new bytes' write fails", 1, true},
      {"every write fails", 1000, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string log = dir.Write("log.txt", kBefore);
    fs::create_hard_link(P(log), P(dir.File("other.txt")));  // written where it stands
    int failed = 0;
    HeldRun run = RunHeldAtCalls(log, {"WriteFile"}, [&](HeldCall& call) {
      if (failed < c.failing && IsHandleOn(call.process, call.registers.Rcx, log)) {
        call.registers.Rcx = 0;
        ++failed;
      }
    });
    EXPECT_GE(failed, 1) << c.what;
    EXPECT_EQ(run.exit_code, 1u) << c.what;
    EXPECT_TRUE(run.err.starts_with("Exception EWriteError in module ")) << c.what << run.err;
    std::vector<std::string> left;
    std::string copy;
    for (const std::string& name : dir.Names()) {
      if (name.starts_with(".mscut-old-")) {
        copy = ReadBytes(dir.File(name));
      } else {
        left.push_back(name);
      }
    }
    EXPECT_EQ(left, (std::vector<std::string>{"log.txt", "other.txt"})) << c.what;
    if (c.restored) {
      EXPECT_EQ(ReadBytes(log), kBefore) << c.what;
      EXPECT_EQ(copy, "") << c.what;
    } else {
      EXPECT_EQ(copy, kBefore) << c.what;
    }
  }
}

}  // namespace
}  // namespace mscut
