// The road in place as a journal: a run copies the old bytes of the file,
// whole, before any of them changes, holds the file while it writes, and puts
// the old bytes back from that copy when its write fails or is overtaken; a
// run stopped meanwhile leaves the copy where the next run finds it, which
// puts the file back when it holds nothing but what the stopped run could
// have left, and leaves both alone otherwise. Provoked for real: a second
// run at each moment of the first, a kill, another writer, a changed copy, a
// lowered file size limit, a small file system, holes, a file system that
// makes no unnamed files.
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/fuse_mount_linux.h"
#include "support/process.h"
#include "support/reference.h"
#include "support/report.h"
#include "support/road_log_linux.h"
#include "support/sample.h"
#include "support/traced_linux.h"

namespace mscut {
namespace {

using namespace test;

// A write of the run to the file at `path`, at its entry.
bool WritesTo(const SyscallStop& stop, const std::string& path) {
  return stop.entry && stop.number == SYS_pwrite64 &&
         DescriptorLeadsTo(stop.pid, stop.args[0], path);
}

bool SkipsAsNobody(Road road) {
  if (road != Road::kOwnFolder || ::geteuid() == 0) return false;
  std::cout << "[ INFO ] skipped a case as nobody: needs root, and the user nobody\n";
  return true;
}

std::string BusyReport(const std::string& path) { return Report("EFOpenError", BusyText(path)); }

// How the refusal of a stopped run's copy tells the user to put the old
// bytes back, or to keep the file.
std::string Advice(const std::string& path, const std::string& copy) {
  return "to put them back, copy that file over it (cp \"" + copy + "\" \"" + path +
         "\"); to keep the file as it is, remove that copy.";
}

std::string ChangedSinceReport(const std::string& path, const std::string& copy) {
  return Report("EFOpenError",
                CannotText("open", path,
                           "A stopped mscut run left its old bytes in \"" + copy +
                               "\", and the file was changed since: " + Advice(path, copy)));
}

std::string CannotPutBackReport(const std::string& path, const std::string& copy,
                                const std::string& why) {
  return Report("EFOpenError", CannotText("open", path,
                                          "A stopped mscut run left its old bytes in \"" + copy +
                                              "\", which cannot be put back (" + why +
                                              "): " + Advice(path, copy)));
}

std::string KeptReport(const std::string& path, const std::string& copy, bool copy_changed) {
  return Report("EWriteError", KeptText(path, copy, copy_changed));
}

std::string CopyChangedReport(const std::string& path) {
  return Report("EWriteError", CopyChangedText(path));
}

// A second run is started while the first is held at each system call of
// its rewrite in turn. While the first holds the file, the second says the
// file is another run's and leaves it as it is; before and after, it does a
// whole rewrite of what it finds, which is the old bytes or the new ones:
// it never says Ready! on a file half written. The first, let go, ends the
// rewrite; or finds that the second did it; or, held before it read the
// file, cuts the second's new content in turn. The file ends as one run or
// two whole runs made it.
TEST(Journal, SecondRunWhileTheFirstWritesInPlace) {
  const Contents log = RequestLog(300, true);
  const std::string twice = ReferenceRewrite(log.after);
  for (Road road : {Road::kBeside, Road::kOwnFolder}) {
    if (SkipsAsNobody(road)) continue;
    SCOPED_TRACE(road == Road::kBeside ? "copy beside the file" : "as nobody, copy in its folder");
    RoadLog place(road);
    const std::string& path = place.Path();
    int busy = 0, whole = 0;
    RunOptions first = place.Options();
    first.trace_from_open_of = path;
    RunResult second;
    std::string then, after_second;
    const bool done = AtEachStop(
        first, [&] { place.Reset(log.before); },
        [&](const SyscallStop&) {
          then = ReadBytes(path);
          second = RunMscut(place.Options());
          after_second = ReadBytes(path);
          return AfterStop::kRelease;
        },
        [&](const RunResult& run, const SyscallStop&) {
          const bool second_busy = Says(second, BusyReport(path));
          if (second_busy) {
            ++busy;
            EXPECT_EQ(after_second, then) << "the second run wrote a file another run holds";
            EXPECT_EQ(run.out, "Ready!\r\n") << run.err;
            EXPECT_EQ(ReadBytes(path), log.after);
          } else {
            ++whole;
            EXPECT_TRUE(then == log.before || then == log.after)
                << "the second run took a file half written: " << then.size() << " bytes";
            ExpectReady(second);
            EXPECT_EQ(after_second, ReferenceRewrite(then));
            EXPECT_TRUE(run.out == "Ready!\r\n" || SaysChanged(run, path)) << run.out << run.err;
            const std::string now = ReadBytes(path);
            EXPECT_TRUE(now == log.after || now == twice)
                << now.size() << " bytes, neither cut once nor twice";
          }
          EXPECT_EQ(place.Dir().Names(), place.Names());
          EXPECT_FALSE(place.CopyLeft());
        },
        {.until_failure = true});
    if (!done) return;
    std::cout << "[ INFO ] a second run at each of " << busy + whole
              << " stops of the first: " << busy << " found the file held, " << whole
              << " rewrote it\n";
    EXPECT_GT(busy, 0);
  }
}

// The second run finds the file free when it loads it, and comes to hold it
// for its write only once the first holds it: it is another run's file
// still, and is left to it.
TEST(Journal, RunThatComesToTheWriteOfAFileHeldByAnotherIsBusy) {
  const Contents log = RequestLog(300, false);
  for (Road road : {Road::kBeside, Road::kOwnFolder}) {
    if (SkipsAsNobody(road)) continue;
    SCOPED_TRACE(road == Road::kBeside ? "copy beside the file" : "as nobody, copy in its folder");
    RoadLog place(road);
    const std::string& path = place.Path();
    place.Reset(log.before);

    // The first run, traced by a thread of its own, held at its first write
    // in place until the second has tried to hold the file.
    std::mutex mutex;
    std::condition_variable changed;
    bool first_held = false, first_ended = false, let_go = false;
    RunResult first_run;
    auto first = [&] {
      RunOptions options = place.Options();
      options.trace_from_open_of = path;
      options.at_syscall = [&](const SyscallStop& stop) {
        if (!WritesTo(stop, path)) return AfterStop::kGoOn;
        std::unique_lock<std::mutex> lock(mutex);
        first_held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return let_go; });
        return AfterStop::kRelease;
      };
      RunResult run = RunMscut(options);
      std::lock_guard<std::mutex> lock(mutex);
      first_run = run;
      first_ended = true;
      changed.notify_all();
    };
    std::thread first_thread;
    std::string then;
    RunOptions second = place.Options();
    second.trace_from_open_of = path;
    second.at_syscall = [&](const SyscallStop& stop) {
      // Its file opened for writing: it found the file free, and holds it next.
      std::string name;
      std::uint64_t flags = 0;
      const bool opened =
          !stop.entry && stop.result >= 0 && OpenByName(stop, name, flags) &&
          (flags & O_ACCMODE) == O_WRONLY &&
          DescriptorLeadsTo(stop.pid, static_cast<std::uint64_t>(stop.result), path);
      if (!opened) return AfterStop::kGoOn;
      first_thread = std::thread(first);
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return first_held || first_ended; });
      then = ReadBytes(path);
      return AfterStop::kRelease;
    };
    RunResult run = RunMscut(second);
    const std::string after_second = ReadBytes(path);
    {
      std::lock_guard<std::mutex> lock(mutex);
      let_go = true;
      changed.notify_all();
    }
    if (first_thread.joinable()) first_thread.join();
    ASSERT_TRUE(first_held) << "the first run never wrote: " << first_run.out << first_run.err;
    ExpectReport(run, BusyReport(path));
    EXPECT_EQ(then, log.before);
    EXPECT_EQ(after_second, then);
    EXPECT_EQ(first_run.out, "Ready!\r\n") << first_run.err;
    EXPECT_EQ(ReadBytes(path), log.after);
    EXPECT_EQ(place.Dir().Names(), place.Names());
    EXPECT_FALSE(place.CopyLeft());
  }
}

// A run killed during its write in place leaves the copy of the old bytes;
// before the next run, the file is changed (a daemon appends), or the copy
// is one that the next run may not take (another user's, or readable by
// others), or the next run cannot write the old bytes back (a file size
// limit). The next run leaves the copy where it is, and says where the old
// bytes are and how to put them back; done as it says, or by a run that
// can, the run after that cuts the file once, and leaves nothing beside it.
TEST(Journal, StoppedRunsCopyThatCannotBePutBackIsLeftWithTheFile) {
  enum class Since { kAppended, kRunByNobody, kCopyReadableByGroup, kNextRunUnderASizeLimit };
  struct Case {
    const char* what;
    Road road;
    bool grows;
    Since since;
  };
  const Case cases[] = {
      {"appended to since, shrinking", Road::kBeside, false, Since::kAppended},
      {"appended to since, growing", Road::kBeside, true, Since::kAppended},
      {"appended to since, as nobody, copy in its folder", Road::kOwnFolder, true,
       Since::kAppended},
      {"root's copy, the next run nobody's", Road::kBeside, false, Since::kRunByNobody},
      {"its copy readable by its group", Road::kBeside, false, Since::kCopyReadableByGroup},
      {"the next run under a file size limit below the old bytes", Road::kBeside, false,
       Since::kNextRunUnderASizeLimit},
  };
  const std::string late = "late 1ms\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (SkipsAsNobody(c.since == Since::kRunByNobody ? Road::kOwnFolder : c.road)) continue;
    const Contents log = RequestLog(300, c.grows);
    RoadLog place(c.road);
    const std::string& path = place.Path();
    place.Reset(log.before);
    if (c.since == Since::kRunByNobody) {
      ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    }
    RunOptions first = place.Options();
    first.trace_from_open_of = path;
    bool killed = false;
    first.at_syscall = [&](const SyscallStop& stop) {
      // Killed once its first write in place is done.
      if (stop.entry || stop.number != SYS_pwrite64 ||
          !DescriptorLeadsTo(stop.pid, stop.args[0], path))
        return AfterStop::kGoOn;
      killed = true;
      return AfterStop::kKill;
    };
    RunMscut(first);
    ASSERT_TRUE(killed);
    if (!place.CopyLeft()) {
      ADD_FAILURE() << "no copy where the next run finds it: " << place.Copy();
      continue;
    }
    const std::string& copy = place.Copy();
    std::string report;
    RunOptions next = place.Options();
    switch (c.since) {
      case Since::kAppended:
        Append(path, late);
        report = ChangedSinceReport(path, copy);
        break;
      case Since::kRunByNobody:
        next.unprivileged = true;
        report = CannotPutBackReport(path, copy, "Permission denied");
        break;
      case Since::kCopyReadableByGroup:
        ASSERT_EQ(::chmod(copy.c_str(), 0640), 0);
        report = CannotPutBackReport(path, copy, "Operation not permitted");
        break;
      case Since::kNextRunUnderASizeLimit:
        // It puts back what the limit lets it, and no more.
        next.file_size_limit = 1024;
        report = CannotPutBackReport(path, copy, "File too large");
        break;
    }
    const std::string left = ReadBytes(path);
    ExpectReport(RunMscut(next), report);
    if (c.since != Since::kNextRunUnderASizeLimit) {
      EXPECT_EQ(ReadBytes(path), left);
    }
    if (!place.CopyLeft()) {
      ADD_FAILURE() << "the copy that the report names is gone: " << copy;
      continue;
    }
    EXPECT_EQ(ReadBytes(copy), log.before);

    if (c.since == Since::kAppended) {
      // The command that the report gives, as its user would type it.
      const std::size_t from = report.find("(cp ") + 1, to = report.find("); to keep");
      RunOptions restore = place.Options();
      restore.program = "/bin/sh";
      restore.args = {"-c", report.substr(from, to - from)};
      const RunResult restored = RunMscut(restore);
      EXPECT_EQ(restored.exit_code, 0) << restore.args[1] << ": " << restored.err;
      EXPECT_EQ(ReadBytes(path), log.before);
    } else if (c.since == Since::kRunByNobody) {
      // The user whose run left it puts it back.
      next.unprivileged = false;
    } else if (c.since == Since::kNextRunUnderASizeLimit) {
      next.file_size_limit = 0;
    } else {
      continue;
    }
    ExpectReady(RunMscut(next));
    EXPECT_EQ(ReadBytes(path), log.after);
    EXPECT_EQ(place.Dir().Names(), place.Names());
    EXPECT_FALSE(place.CopyLeft());
  }
}

// A small tmpfs mounted over a folder for as long as it lives.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& folder, const std::string& size, bool wanted = true)
      : folder_(folder) {
    mounted_ = wanted && ::geteuid() == 0 &&
               ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                       ("size=" + size + ",mode=0755").c_str()) == 0;
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (mounted_ && ::umount(folder_.c_str()) != 0) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  struct statvfs Room() const {
    struct statvfs room {};
    ::statvfs(folder_.c_str(), &room);
    return room;
  }

 private:
  std::string folder_;
  bool mounted_ = false;
};

// A log of about `size` bytes, a third of it kept.
Contents Text(std::size_t size) {
  Contents c;
  for (int i = 0; c.before.size() < size; ++i) {
    c.before += "GET/" + std::to_string(i) + " took 5ms\nheartbeat\n";
    c.after += "GET/" + std::to_string(i) + "\r\n";
  }
  return c;
}

// A hole reads as NUL bytes: the file is no text, and is refused before its
// old bytes are copied, so that no copy takes room for what the file holds
// none of, nor a new file on the other road. It is left as it is, and
// nothing is beside it. The holes lie past the first window of the read,
// where only the rewrite comes to them; one at the end of a file with one
// name is refused within a memory far smaller than the hole.
TEST(Journal, FileWithAHoleIsNoTextAndTakesNoRoom) {
  struct Case {
    const char* what;
    Road road;
    bool small;            // on a small file system of its own
    std::uint64_t hole;    // its bytes
    bool text_after;       // more text after the hole, else the hole ends the file
    std::uint64_t memory;  // the run's address space; 0: no limit
  };
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20, kGiB = kMiB << 10;
  const Case cases[] = {
      {"between two texts, second name", Road::kBeside, false, kMiB, true, 0},
      {"between two texts, one name", Road::kRename, false, kMiB, true, 0},
      {"10 GiB at its end, on a small file system, second name", Road::kBeside, true, 10 * kGiB,
       false, 0},
      {"64 MiB at its end, on a small file system, one name", Road::kRename, true, 64 * kMiB, false,
       0},
      {"a GiB at its end, one name, in 256 MiB of memory", Road::kRename, false, kGiB, false,
       256 * kMiB},
      {"at its end, as nobody, copy in its folder", Road::kOwnFolder, false, 64 * kMiB, false, 0},
  };
  const std::string text = Text(8 << 20).before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (SkipsAsNobody(c.road)) continue;
    if (c.memory != 0 && kSanitized) {
      std::cout << "[ INFO ] skipped " << c.what << ": a sanitizer's shadow takes more memory\n";
      continue;
    }
    RoadLog place(c.road);
    const std::string& path = place.Path();
    SmallFileSystem small(place.Dir().Path(), "32m", c.small);
    if (c.small && !small.Mounted()) {
      std::cout << "[ INFO ] skipped " << c.what << ": no tmpfs could be mounted here\n";
      continue;
    }
    place.Reset(text);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(text.size() + c.hole)), 0);
    if (c.text_after) Append(path, text);
    RunOptions options = place.Options();
    options.memory_limit = c.memory;
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const struct statvfs room = small.Room();

    ExpectFailed(RunMscut(options), "EReadError", NulText(path));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_blocks, before.st_blocks);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    if (c.text_after) {
      // Compared whole, not line by line: a diff of megabytes of lines would
      // take more memory than the machine has.
      std::string whole = text;
      whole.append(c.hole, '\0').append(text);
      EXPECT_TRUE(ReadBytes(path) == whole) << "changed";
    }
    EXPECT_EQ(place.Dir().Names(), place.Names());
    EXPECT_FALSE(place.CopyLeft());
    if (small.Mounted()) {
      EXPECT_EQ(small.Room().f_bfree, room.f_bfree);
    }
  }
}

// The copy of the old bytes is begun only where it leaves its file system
// a mebibyte free (or a hundredth of it, where that is more): a file system
// with one block less than that refuses the copy and loses no block to it,
// and one with just that much keeps the mebibyte free all through the run.
// The copy's file system is the file's own here; a run as nobody would put
// it on the test's own disk, whose room the test does not set.
TEST(Journal, CopyLeavesItsFileSystemAMebibyte) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  // A log of exactly 256 blocks, its new content a third of it.
  Contents log = Text((1 << 20) - 4096);
  log.before += std::string((1 << 20) - log.before.size() - 1, 'x') + "\n";
  const std::string& bytes = log.before;
  for (bool fits : {true, false}) {
    SCOPED_TRACE(fits ? "just room for the copy" : "a block too few for the copy");
    RoadLog place(Road::kBeside);
    const std::string& path = place.Path();
    SmallFileSystem small(place.Dir().Path(), "8m");
    if (!small.Mounted()) GTEST_SKIP() << "no tmpfs could be mounted here";
    place.Reset(bytes);
    const struct statvfs empty = small.Room();
    const std::uint64_t unit = empty.f_frsize;
    const std::uint64_t spare = std::max<std::uint64_t>(1 << 20, empty.f_blocks / 100 * unit);
    const std::uint64_t needed = (bytes.size() + spare + unit - 1) / unit - (fits ? 0 : 1);
    ASSERT_GT(empty.f_bavail, needed);
    const int filler =
        ::open(place.Dir().File("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(filler, 0);
    ASSERT_EQ(::fallocate(filler, 0, 0, static_cast<off_t>((empty.f_bavail - needed) * unit)), 0);
    ::close(filler);
    ASSERT_EQ(small.Room().f_bavail, needed);

    RunOptions options = place.Options();
    options.trace_from_open_of = path;
    std::uint64_t least = needed;
    options.at_syscall = [&](const SyscallStop&) {
      // Where the copy does not fit, the run is let go untraced: a
      // sanitized run that fails cannot look for leaks while traced.
      if (!fits) return AfterStop::kRelease;
      least = std::min<std::uint64_t>(least, small.Room().f_bavail);
      return AfterStop::kGoOn;
    };
    struct stat was {};
    ASSERT_EQ(::stat(path.c_str(), &was), 0);
    const RunResult run = RunMscut(options);
    std::vector<std::string> names = place.Dir().Names();
    std::erase(names, "filler");
    EXPECT_EQ(names, place.Names());
    EXPECT_FALSE(place.CopyLeft());
    // What the file gave up by its cut, and nothing more, is free.
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    const std::uint64_t given_up = static_cast<std::uint64_t>(was.st_blocks - now.st_blocks) * 512;
    EXPECT_EQ(small.Room().f_bavail, needed + given_up / unit) << "blocks lost to the copy";
    if (fits) {
      ExpectTracedReady(run);
      // Compared whole: a line diff of a mebibyte of lines takes gigabytes.
      EXPECT_TRUE(ReadBytes(path) == log.after) << "not cut once";
      EXPECT_GE(least * unit, spare) << "the copy took the file system's last blocks";
    } else {
      ExpectFailed(run, "EFCreateError", CannotText("create", path, "No space left on device"));
      EXPECT_TRUE(ReadBytes(path) == bytes) << "changed";
    }
  }
}

// The write in place is overtaken by another writer's append, and the old
// bytes go back with the line after them; another line is appended while
// they are put back. Both lines stay, after the old bytes, and the run says
// the file was written to since it was read.
TEST(Journal, LineAppendedWhileTheOldBytesGoBackIsKept) {
  struct Case {
    const char* what;
    Road road;
    bool grows;
  };
  const Case cases[] = {
      {"shrinking", Road::kBeside, false},
      {"growing", Road::kBeside, true},
      {"growing, as nobody, copy in its folder", Road::kOwnFolder, true},
  };
  const std::string line = "late 1ms\n", other = "later 2ms\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (SkipsAsNobody(c.road)) continue;
    const Contents log = RequestLog(300, c.grows);
    RoadLog place(c.road);
    const std::string& path = place.Path();
    place.Reset(log.before);
    RunOptions options = place.Options();
    options.trace_from_open_of = path;
    int appended = 0;
    const std::string start = log.before.substr(0, 32);
    options.at_syscall = [&](const SyscallStop& stop) {
      const bool copies_in = stop.entry && stop.number == SYS_copy_file_range &&
                             DescriptorLeadsTo(stop.pid, stop.args[2], path);
      if (!WritesTo(stop, path) && !copies_in) return AfterStop::kGoOn;
      // A growing file's new tail goes first, past its old bytes, which only
      // a later write reaches: only then are there old bytes to put back.
      if (appended == 0 && !copies_in && stop.args[3] >= log.before.size()) return AfterStop::kGoOn;
      if (appended == 0) {
        Append(path, line);
        ++appended;
        return AfterStop::kGoOn;
      }
      // The first write of the old bytes back over the new ones: at the
      // file's start, or a copy into it.
      const bool back = copies_in || (stop.args[3] == 0 &&
                                      BytesOfTraced(stop.pid, stop.args[1], start.size()) == start);
      if (!back) return AfterStop::kGoOn;
      Append(path, other);
      ++appended;
      return AfterStop::kRelease;
    };
    const RunResult run = RunMscut(options);
    ASSERT_EQ(appended, 2) << "the old bytes were never put back";
    ExpectChanged(run, path, false);
    std::string expected = log.before;
    expected.append(line).append(other);
    EXPECT_EQ(ReadBytes(path), expected);
    EXPECT_EQ(place.Dir().Names(), place.Names());
    EXPECT_FALSE(place.CopyLeft());
  }
}

// Someone writes over the copy of the old bytes, at its length, while the
// run writes the file in place: after the pass that counted the new bytes,
// before the one that writes them, or between the two passes of a growing
// file. None of the changed copy's bytes reach the file, by this run or by
// the next; the run says the copy changed; where it had not yet written a
// byte over the old ones, the file keeps them and nothing is left.
TEST(Journal, CopyChangedUnderTheRunNeverReachesTheFile) {
  struct Case {
    const char* what;
    Road road;
    bool grows;
    int pass;  // the pass over the copy at whose start it changes: 2 or 3
  };
  const Case cases[] = {
      {"before the write, shrinking", Road::kBeside, false, 2},
      {"before the write, growing", Road::kBeside, true, 2},
      {"between the two writes of a growing file", Road::kBeside, true, 3},
      {"before the write, as nobody, copy in its folder", Road::kOwnFolder, false, 2},
  };
  // Bytes that neither the old content nor the new one holds.
  const std::string mark = "####";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (SkipsAsNobody(c.road)) continue;
    const Contents log = RequestLog(300, c.grows);
    RoadLog place(c.road);
    const std::string& path = place.Path();
    place.Reset(log.before);
    RunOptions options = place.Options();
    options.trace_from_open_of = path;
    int passes = 0;
    bool written = false, changed = false;  // a byte of the file, before the change
    options.at_syscall = [&](const SyscallStop& stop) {
      const bool cuts = stop.entry && stop.number == SYS_ftruncate &&
                        DescriptorLeadsTo(stop.pid, stop.args[0], path);
      if (WritesTo(stop, path) || cuts) written = true;
      // A pass over the copy begins with a read of its first byte; the copy
      // is known by the run's descriptor, whatever its name.
      const std::string copy = DescriptorLink(stop.pid, stop.args[0]);
      struct stat st {};
      const bool reads_copy = stop.entry && stop.number == SYS_pread64 && stop.args[3] == 0 &&
                              !DescriptorLeadsTo(stop.pid, stop.args[0], path) &&
                              ::stat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      if (!reads_copy || ++passes != c.pass) return AfterStop::kGoOn;
      const int fd = ::open(copy.c_str(), O_WRONLY | O_CLOEXEC);
      changed =
          fd >= 0 && ::pwrite(fd, mark.data(), mark.size(), 0) == static_cast<ssize_t>(mark.size());
      if (fd >= 0) ::close(fd);
      return AfterStop::kRelease;
    };
    const RunResult run = RunMscut(options);
    ASSERT_TRUE(changed) << passes << " passes over the copy";
    const std::string now = ReadBytes(path);
    EXPECT_EQ(now.find(mark), std::string::npos) << "the changed copy's bytes reached the file";
    if (!written) {
      ExpectReport(run, CopyChangedReport(path));
      EXPECT_EQ(now, log.before);
      EXPECT_EQ(place.Dir().Names(), place.Names());
      EXPECT_FALSE(place.CopyLeft());
    } else {
      EXPECT_TRUE(Says(run, CopyChangedReport(path)) ||
                  Says(run, KeptReport(path, place.Copy(), true)))
          << run.out << run.err;
    }
    // Nor does the next run put them in.
    RunMscut(place.Options());
    EXPECT_EQ(ReadBytes(path).find(mark), std::string::npos)
        << "the next run put the changed copy's bytes in the file";
  }
}

// Lowers the file size limit of the run `pid`, from a process of its own
// user: one of another user's needs a privilege that a container may not
// give even to root.
bool LowerFileSizeLimit(long pid, std::uint64_t size, bool as_nobody) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (as_nobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(2);
    const struct rlimit limit { size, size };
    ::_exit(::prlimit(static_cast<pid_t>(pid), RLIMIT_FSIZE, &limit, nullptr) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The run's file size limit is lowered under it, below the new content,
// once its write in place has begun: the write fails, and so does the
// putting back of the old bytes. The copy stays and the report names it;
// the next run, without the limit, puts the old bytes back from it and cuts
// the file once.
TEST(Journal, PutBackThatFailsKeepsTheCopyForTheNextRun) {
  struct Case {
    const char* what;
    Road road;
    bool grows;
  };
  const Case cases[] = {
      {"shrinking", Road::kBeside, false},
      {"growing", Road::kBeside, true},
      {"shrinking, as nobody, copy in its folder", Road::kOwnFolder, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (SkipsAsNobody(c.road)) continue;
    const Contents log = RequestLog(300, c.grows);
    RoadLog place(c.road);
    const std::string& path = place.Path();
    place.Reset(log.before);
    RunOptions options = place.Options();
    options.trace_from_open_of = path;
    bool lowered = false;
    options.at_syscall = [&](const SyscallStop& stop) {
      // At the first write over the old bytes (a growing file's new tail
      // goes first, past them): only then is there anything to put back.
      if (!WritesTo(stop, path) || stop.args[3] >= log.before.size()) return AfterStop::kGoOn;
      lowered = LowerFileSizeLimit(stop.pid, 1024, place.Options().unprivileged);
      return AfterStop::kRelease;
    };
    ASSERT_GT(log.after.size(), 1024u);
    const RunResult run = RunMscut(options);
    ASSERT_TRUE(lowered);
    ExpectReport(run, KeptReport(path, place.Copy(), false));
    if (!place.CopyLeft()) {
      ADD_FAILURE() << "no copy where the next run finds it: " << place.Copy();
      continue;
    }
    EXPECT_EQ(ReadBytes(place.Copy()), log.before);

    ExpectReady(RunMscut(place.Options()));
    EXPECT_EQ(ReadBytes(path), log.after);
    EXPECT_EQ(place.Dir().Names(), place.Names());
    EXPECT_FALSE(place.CopyLeft());
  }
}

// Where the file system makes no unnamed files, the copy is made under a
// name of its own, the file's with a part- mark, and takes the name by
// which the next run finds it only once it is whole: a kill at each system
// call of the rewrite never leaves that name on a copy that is not whole,
// and the next run puts the file back from it and cuts it once. As root
// alone: a run as nobody, whose folder there takes no file, would make its
// copy in its own folder, on a file system that makes unnamed files.
TEST(Journal, KillWhileTheCopyIsMadeUnderANameOfItsOwn) {
  FuseMount mount({});
  if (!mount.Reason().empty()) GTEST_SKIP() << mount.Reason();
  const std::string path = mount.Mounted("log.txt");
  if (SupportsUnnamedFiles(mount.Mounted(""))) GTEST_SKIP() << "the test file system makes them";
  // A log of a few writes of the copy, each a stop.
  const Contents log = Text(3 << 20);
  int stops = 0, copies = 0, unfinished = 0;
  RunOptions options;
  options.args = {path};
  options.trace_from_open_of = path;
  const bool done = AtEachStop(
      options,
      [&] {
        // Through the mount, so that the kernel's view of the files stays true.
        for (const std::string& name : mount.Names()) ::unlink(mount.Mounted(name).c_str());
        WriteBytes(path, log.before);
        ASSERT_EQ(::link(path.c_str(), mount.Mounted("log-link.txt").c_str()), 0);
      },
      [](const SyscallStop&) { return AfterStop::kKill; },
      [&](const RunResult&, const SyscallStop&) {
        ++stops;
        std::vector<std::string> parts;
        bool copied = false;
        for (const std::string& name : mount.Names()) {
          if (name.starts_with(".log.txt.mscut-part-")) {
            parts.push_back(name);
          } else if (name.find(".mscut-old-") != std::string::npos) {
            copied = true;
            EXPECT_TRUE(ReadBytes(mount.Backing(name)) == log.before)
                << name << " is not the whole of the old bytes";
          } else {
            EXPECT_TRUE(name == "log.txt" || name == "log-link.txt") << name;
          }
        }
        copies += copied;
        unfinished += !parts.empty();
        // Done, where the new bytes stand alone; else the next run mends.
        if (!copied && ReadBytes(path) == log.after) return;
        ExpectReady(RunOn(path));
        EXPECT_TRUE(ReadBytes(path) == log.after) << "not cut once";
        std::vector<std::string> names = {"log-link.txt", "log.txt"};
        names.insert(names.end(), parts.begin(), parts.end());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(mount.Names(), names);
      },
      {.until_failure = true});
  if (!done) return;
  std::cout << "[ INFO ] killed at each of " << stops << " stops: " << copies
            << " left the named copy, " << unfinished << " one under its own name\n";
}

}  // namespace
}  // namespace mscut
