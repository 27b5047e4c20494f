// The world moving under a run: the log rotated or appended to while it is
// read or while its new content is flushed, a second run on the same file,
// another user swapping the file for a link, the binary itself replaced.
// Where the file changed under it, a run keeps the file as the other party
// made it and says so; it never writes a file that the link leads to.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/report.h"
#include "support/road_log_linux.h"
#include "support/sample.h"
#include "support/traced_linux.h"

namespace mscut {
namespace {

namespace fs = std::filesystem;
using namespace test;

// Runs `then` at the entry of the run's first system call of one of these
// kinds, and lets the run go on untraced.
std::function<AfterStop(const SyscallStop&)> AtFirst(std::vector<long> kinds,
                                                     std::function<void()> then, bool& held) {
  return [kinds = std::move(kinds), then = std::move(then), &held](const SyscallStop& stop) {
    if (!stop.entry || std::find(kinds.begin(), kinds.end(), stop.number) == kinds.end())
      return AfterStop::kGoOn;
    held = true;
    then();
    return AfterStop::kRelease;
  };
}

TEST(MovingWorld, LogChangedByAnotherWriterIsLeftAsItBecame) {
  enum class Moment { kOpen, kRead, kFlush };
  enum class Change {
    kRotate,                // moved aside and made anew
    kAppend,                // a line appended
    kOverwrite,             // written over in place at the same size: only the times tell
    kOverwriteTimeSetBack,  // the same, with the last write time set back: the change time tells
  };
  struct Case {
    const char* what;
    Moment moment;
    Change change;
  };
  const Case cases[] = {
      // Between the open and the walk to its folder: the path now names
      // another file than the one opened.
      {"rotated while opened", Moment::kOpen, Change::kRotate},
      {"rotated while read", Moment::kRead, Change::kRotate},
      {"appended to while read", Moment::kRead, Change::kAppend},
      {"rotated while the new content is flushed", Moment::kFlush, Change::kRotate},
      {"appended to while the new content is flushed", Moment::kFlush, Change::kAppend},
      {"written over at the same size while the new content is flushed", Moment::kFlush,
       Change::kOverwrite},
      {"written over at the same size, its time set back, while the new content is flushed",
       Moment::kFlush, Change::kOverwriteTimeSetBack},
  };
  // kBefore's bytes, each 'm' made 'M': the same size, no line kept.
  std::string overwritten = kBefore;
  std::replace(overwritten.begin(), overwritten.end(), 'm', 'M');
  const std::string fresh = "fresh 5ms\nother line\n";
  const std::string late = "late 1ms\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string log = dir.Write("app.log", kBefore);
    const std::string rotated = dir.File("app.log.1");
    auto change = [&] {
      struct stat was {};
      switch (c.change) {
        case Change::kRotate:
          ASSERT_EQ(::rename(log.c_str(), rotated.c_str()), 0);
          WriteBytes(log, fresh);
          break;
        case Change::kAppend:
          Append(log, late);
          break;
        case Change::kOverwrite:
        case Change::kOverwriteTimeSetBack: {
          ASSERT_EQ(::stat(log.c_str(), &was), 0);
          const int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
          ASSERT_GE(fd, 0);
          ASSERT_EQ(::pwrite(fd, overwritten.data(), overwritten.size(), 0),
                    static_cast<ssize_t>(overwritten.size()));
          if (c.change == Change::kOverwriteTimeSetBack) {
            const timespec times[2] = {was.st_atim, was.st_mtim};
            ASSERT_EQ(::futimens(fd, times), 0);
          }
          ::close(fd);
          break;
        }
      }
    };
    RunOptions options;
    options.args = {log};
    bool held = false;
    if (c.moment == Moment::kOpen) {
      options.trace_from_open_of = log;
      options.at_syscall = [&](const SyscallStop& stop) {
        if (!stop.entry || stop.index != 0) return AfterStop::kGoOn;
        held = true;
        change();
        return AfterStop::kRelease;
      };
    } else if (c.moment == Moment::kRead) {
      options.hold_at_read_of = log;
      options.at_read = [&] {
        held = true;
        change();
      };
    } else {
      options.trace_from_open_of = log;
      options.at_syscall = AtFirst({SYS_fsync, SYS_fdatasync}, change, held);
    }
    RunResult run = RunMscut(options);
    ASSERT_TRUE(held);
    ExpectChanged(run, log, c.moment == Moment::kRead);
    if (c.change == Change::kRotate) {
      EXPECT_EQ(ReadBytes(log), fresh);
      EXPECT_EQ(ReadBytes(rotated), kBefore);
      EXPECT_EQ(dir.Names(), (std::vector<std::string>{"app.log", "app.log.1"}));
    } else {
      EXPECT_EQ(ReadBytes(log), c.change == Change::kAppend ? kBefore + late : overwritten);
      EXPECT_EQ(dir.Names(), std::vector<std::string>{"app.log"});
    }
  }
}

// Run A is held as it flushes its new content while run B does the whole
// rewrite: the file holds B's result, the rule applied once, and A says that
// the file changed under it.
TEST(MovingWorld, SecondRunOnTheSameFileWins) {
  TempDir dir;
  const std::string log = dir.Write("log.txt", kBefore);
  RunResult second;
  struct stat made_by_second {};
  bool held = false;
  RunOptions first;
  first.args = {log};
  first.trace_from_open_of = log;
  first.at_syscall = AtFirst(
      {SYS_fsync, SYS_fdatasync},
      [&] {
        RunOptions options;
        options.args = {log};
        second = RunMscut(options);
        ::stat(log.c_str(), &made_by_second);
      },
      held);
  RunResult run = RunMscut(first);
  ASSERT_TRUE(held);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "Ready!\r\n");
  ExpectChanged(run, log, false);
  EXPECT_EQ(ReadBytes(log), kAfter);
  struct stat now {};
  ::stat(log.c_str(), &now);
  EXPECT_EQ(now.st_ino, made_by_second.st_ino) << "the first run put its file in place";
  EXPECT_EQ(now.st_mtim.tv_nsec, made_by_second.st_mtim.tv_nsec);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"log.txt"});
}

// A sticky folder that everyone may write, holding a log of the user nobody,
// and a file of root's beside that folder. Root's runs on the log must never
// write the file of root's, whatever link takes the log's place.
class StickyFolder {
 public:
  StickyFolder()
      : folder_(dir_.File("public")), log_(folder_ + "/log.txt"), victim_(dir_.File("victim.txt")) {
    fs::create_directory(folder_);
    ::chmod(folder_.c_str(), 01777);
    RestoreVictim();
    ResetLog();
  }

  const std::string& Log() const { return log_; }
  const std::string& Folder() const { return folder_; }

  // The log as its owner left it: a regular file of nobody's.
  void ResetLog() const {
    ::unlink(log_.c_str());
    WriteBytes(log_, kBefore);
    ::chown(log_.c_str(), kNobody, kNobody);
  }

  // As nobody: a link to root's file, renamed over the log.
  bool SwapInLink() const {
    pid_t pid = ::fork();
    if (pid == 0) {
      const std::string link = folder_ + "/.swap";
      bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 &&
                ::symlink(victim_.c_str(), link.c_str()) == 0 &&
                ::rename(link.c_str(), log_.c_str()) == 0;
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  // What changed outside the public folder; empty: nothing.
  std::string Changed() const {
    struct stat now {};
    if (::lstat(victim_.c_str(), &now) != 0) return "root's file is gone";
    std::string changed;
    if (ReadBytes(victim_) != kVictim) changed += " bytes";
    if (now.st_ino != victim_stat_.st_ino) changed += " inode";
    if (now.st_uid != 0 || now.st_gid != 0) changed += " owner";
    if (now.st_mode != victim_stat_.st_mode) changed += " mode";
    if (now.st_ctim.tv_sec != victim_stat_.st_ctim.tv_sec ||
        now.st_ctim.tv_nsec != victim_stat_.st_ctim.tv_nsec) {
      changed += " change time";
    }
    if (dir_.Names() != std::vector<std::string>{"public", "victim.txt"}) changed += " folder";
    return changed;
  }

  void RestoreVictim() {
    ::unlink(victim_.c_str());
    WriteBytes(victim_, kVictim);
    ::chmod(victim_.c_str(), 0640);
    ::lstat(victim_.c_str(), &victim_stat_);
  }

  // The names in the public folder.
  std::vector<std::string> Names() const { return NamesIn(folder_); }

 private:
  static constexpr char kVictim[] = "root:x:0:0 keep 1ms\nsecret\n";
  TempDir dir_;
  std::string folder_;
  std::string log_;
  std::string victim_;
  struct stat victim_stat_ {};
};

TEST(MovingWorld, LinkSwappedInAtAnyStopNeverLeadsTheWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, and the user nobody";
  StickyFolder sticky;
  RunOptions options;
  options.args = {sticky.Log()};
  options.trace_from_open_of = sticky.Log();

  // Swapped at the entry of each system call after the log's open in turn,
  // until a run ends before its stop.
  int stops = 0, ready = 0, failed = 0;
  std::ostringstream wrote;
  bool swapped = false;
  const bool whole = AtEachStop(
      options, [&] { sticky.ResetLog(); },
      [&](const SyscallStop&) {
        swapped = sticky.SwapInLink();
        return AfterStop::kRelease;
      },
      [&](const RunResult& run, const SyscallStop& stop) {
        ++stops;
        ASSERT_TRUE(swapped);
        (run.exit_code == 0 ? ready : failed)++;
        if (std::string changed = sticky.Changed(); !changed.empty()) {
          wrote << " stop " << stop.index << " (system call " << stop.number << "):" << changed
                << ";";
          sticky.RestoreVictim();
        }
        EXPECT_EQ(sticky.Names(), std::vector<std::string>{"log.txt"});
      });
  if (whole) {
    EXPECT_EQ(ReadBytes(sticky.Log()), kAfter);
  }
  EXPECT_EQ(wrote.str(), "") << "root's file was written after a swap at a stop";
  std::cout << "[ INFO ] a link swapped in at each of " << stops << " stops: " << ready
            << " runs said Ready!, " << failed << " failed\n";
}

TEST(MovingWorld, LinkPlantedBeforeTheRunIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, and the user nobody";
  // The system's guard, switched on for the test where it is off and root
  // may switch it.
  const std::string guard = "/proc/sys/fs/protected_symlinks";
  const std::string was = ReadBytes(guard);
  if (was == "0\n") {
    try {
      WriteBytes(guard, "1\n");
    } catch (const std::exception&) {
    }
    if (ReadBytes(guard) == "0\n")
      GTEST_SKIP() << "fs.protected_symlinks is 0: the system lets root follow the link";
  }
  struct Restore {
    std::string path, value;
    ~Restore() {
      try {
        WriteBytes(path, value);
      } catch (const std::exception&) {
      }
    }
  } restore{guard, was};
  StickyFolder sticky;
  ASSERT_TRUE(sticky.SwapInLink());
  RunOptions options;
  options.args = {sticky.Log()};
  RunResult run = RunMscut(options);
  // The system refuses to follow the link for root, in the existence test
  // as in any open: to mscut the path names nothing.
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, NoFileMessage(sticky.Log()));
  EXPECT_EQ(sticky.Changed(), "");
}

// The report names the program as it was started, even once its file is gone.
TEST(MovingWorld, BinaryReplacedWhileItRuns) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"deleted", [](const std::string& bin) { ::unlink(bin.c_str()); }},
      {"deleted and replaced",
       [](const std::string& bin) {
         ::unlink(bin.c_str());
         WriteBytes(bin, "#!/bin/sh\n");
       }},
      {"renamed", [](const std::string& bin) { ::rename(bin.c_str(), (bin + ".old").c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string bin = PublicCopyOfMscut(dir.Path());
    const std::string log = dir.Write("log.txt", std::string("a\0ms\n", 5));
    RunOptions options;
    options.program = bin;
    options.args = {log};
    options.hold_at_read_of = log;
    options.at_read = [&] { c.change(bin); };
    RunResult run = RunMscut(options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(Masked(run.err),
              "Exception EReadError in module mscut at XXXXXXXX.\r\n" + NulText(log) + ".\r\n\r\n");
  }
}

}  // namespace
}  // namespace mscut
