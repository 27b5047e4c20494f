// How a run opens its file: only a regular file is ever opened, whatever
// takes its place as the run looks at it; a path that ends in a link of the
// system's own (/dev/stdin, /proc/PID/fd/N) is rewritten in the file's real
// folder; and a path changed between the open and the walk to its folder is
// a file that changed, with both files left as they are.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/report.h"
#include "support/sample.h"
#include "support/traced_linux.h"
#include "support/waiting_child_linux.h"

namespace mscut {
namespace {

namespace fs = std::filesystem;
using namespace test;

// Gives an entry to the user nobody.
void GiveToNobody(const std::string& path) {
  ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
}

bool DropToNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// A process blocked in its open of a FIFO for writing, until a reader
// comes or the test lets it go.
class WaitingWriter {
 public:
  explicit WaitingWriter(const std::string& fifo) : fifo_(fifo) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      ::_exit(fd >= 0 ? 0 : 1);
    }
    for (int i = 0; i < 10000 && !Waiting(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  WaitingWriter(const WaitingWriter&) = delete;
  WaitingWriter& operator=(const WaitingWriter&) = delete;
  ~WaitingWriter() {
    // A reader of the test's own lets it go.
    const int reader = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (reader >= 0) ::close(reader);
  }

  // Still in its open: no reader has come.
  bool Waiting() const { return SyscallWaitingIn(pid_).number == SYS_openat; }

 private:
  std::string fifo_;
  pid_t pid_ = -1;
};

// Between the stat that refuses anything but a regular file and the open,
// the entry is swapped for a link to a FIFO that a writer waits on, or to a
// device. Neither is opened (a descriptor that only locates an entry opens
// nothing), the writer waits on, and the run refuses the file as it refuses
// a FIFO or a device named directly.
TEST(Open, EntrySwappedForAFifoOrDeviceBeforeTheOpenIsNeverOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, and the user nobody";
  struct Case {
    const char* what;
    bool fifo;  // else /dev/null
    bool unprivileged;
  };
  const Case cases[] = {
      {"a FIFO a writer waits on", true, false},
      {"a FIFO a writer waits on, run as nobody", true, true},
      {"a device", false, false},
      {"a device, run as nobody", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string log = dir.Write("log.txt", kBefore);
    const std::string target = c.fifo ? dir.File("fifo") : "/dev/null";
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(target.c_str(), 0666), 0);
    }
    if (c.unprivileged) {
      GiveToNobody(dir.Path());
      GiveToNobody(log);
    }
    std::unique_ptr<WaitingWriter> writer;
    if (c.fifo) {
      writer = std::make_unique<WaitingWriter>(target);
      ASSERT_TRUE(writer->Waiting());
    }
    const struct stat reached = StatOf(target);

    bool swapped = false;
    std::vector<std::string> opened;  // what the run opened of the swapped-in entry
    RunOptions options;
    options.args = {log};
    options.unprivileged = c.unprivileged;
    options.trace_from_start = true;
    options.at_syscall = [&](const SyscallStop& stop) {
      // Its first word out comes after every open; from there the run goes
      // on untraced (the leak checker of a sanitized build needs that).
      const bool writes = stop.number == SYS_write || stop.number == SYS_writev;
      if (stop.entry && writes && (stop.args[0] == 1 || stop.args[0] == 2))
        return AfterStop::kRelease;
      std::string path;
      std::uint64_t flags = 0;
      if (!OpenByName(stop, path, flags)) return AfterStop::kGoOn;
      if (stop.entry && path == log && !swapped) {
        const std::string link = dir.File(".swap");
        swapped = ::symlink(target.c_str(), link.c_str()) == 0 &&
                  ::rename(link.c_str(), log.c_str()) == 0;
      }
      if (!stop.entry && (flags & O_PATH) == 0 &&
          DescriptorLeadsTo(stop.pid, static_cast<std::uint64_t>(stop.result), reached))
        opened.push_back(path);
      return AfterStop::kGoOn;
    };
    RunResult run = RunMscut(options);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(opened, std::vector<std::string>{});
    if (writer) {
      EXPECT_TRUE(writer->Waiting()) << "the writer was let go";
    }
    ExpectFailed(run, "EFOpenError", CannotText("open", log, "Operation not supported"));
    EXPECT_TRUE(fs::is_symlink(log));
    EXPECT_EQ(fs::read_symlink(log).string(), target);
  }
}

// A process that holds a file open on descriptor kHeld until the test is
// done: as root or as nobody, in the test's mounts or with a small file
// system of its own mounted over a folder, where it makes the file.
class Holder {
 public:
  static constexpr int kHeld = 7;

  // With `mount_over`, the folder that the mount covers, and the file's
  // bytes, made inside it.
  Holder(const std::string& file, bool unprivileged, const std::string& mount_over = "",
         const std::string& bytes = "")
      : child_([&] {
          bool ok = true;
          if (!mount_over.empty()) {
            ok = MountOwnFileSystem(mount_over);
            if (ok) WriteBytes(file, bytes);
          }
          // Its descriptors open to the user nobody too.
          if (ok && unprivileged) ok = DropToNobody() && ::prctl(PR_SET_DUMPABLE, 1) == 0;
          const int fd = ok ? ::open(file.c_str(), O_RDONLY) : -1;
          return fd >= 0 && ::dup2(fd, kHeld) == kHeld;
        }) {}

  bool Usable() const { return child_.Usable(); }
  std::string Proc() const { return child_.Proc(); }
  std::string HeldPath() const { return Proc() + "/fd/" + std::to_string(kHeld); }

 private:
  WaitingChild child_;
};

// Reached through a link of the system's own to an open file, the file is
// still rewritten in its own folder: by a new file renamed over it (a new
// inode), with a copy of the old bytes on the way where one is made, and
// nothing left beside it.
TEST(Open, PathEndingInALinkOfTheSystemsOwnIsRewrittenInTheFilesFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, and the user nobody";
  enum class Through { kDevStdin, kProcSelf, kHolder };
  struct Case {
    const char* what;
    Through through;
    bool unprivileged;
  };
  const Case cases[] = {
      {"/dev/stdin", Through::kDevStdin, false},
      {"/dev/stdin, run as nobody", Through::kDevStdin, true},
      {"/proc/self/fd/0", Through::kProcSelf, false},
      {"/proc/self/fd/0, run as nobody", Through::kProcSelf, true},
      {"/proc/PID/fd/N of a process that holds it", Through::kHolder, false},
      {"/proc/PID/fd/N of a process that holds it, run as nobody", Through::kHolder, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string log = dir.Write("log.txt", kBefore);
    if (c.unprivileged) {
      GiveToNobody(dir.Path());
      GiveToNobody(log);
    }
    const struct stat before = StatOf(log);
    RunOptions options;
    options.unprivileged = c.unprivileged;
    int input = -1;
    std::unique_ptr<Holder> holder;
    if (c.through == Through::kHolder) {
      holder = std::make_unique<Holder>(log, c.unprivileged);
      ASSERT_TRUE(holder->Usable());
      options.args = {holder->HeldPath()};
    } else {
      input = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(input, 0);
      options.stdin_kind = Stream::kFd;
      options.stdin_fd = input;
      options.args = {c.through == Through::kDevStdin ? "/dev/stdin" : "/proc/self/fd/0"};
    }
    RunResult run = RunMscut(options);
    if (input >= 0) ::close(input);
    ExpectReady(run);
    EXPECT_EQ(ReadBytes(log), kAfter);
    EXPECT_NE(StatOf(log).st_ino, before.st_ino) << "written in place";
    EXPECT_EQ(StatOf(log).st_uid, before.st_uid);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"log.txt"});
  }
}

// A file removed while a process holds it open has no folder: reached
// through that process's descriptor, it is written in place.
TEST(Open, RemovedFileReachedThroughADescriptorIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, and the user nobody";
  for (bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "run as nobody" : "run as root");
    TempDir dir;
    const std::string log = dir.Write("log.txt", kBefore);
    if (unprivileged) {
      GiveToNobody(dir.Path());
      GiveToNobody(log);
    }
    Holder holder(log, unprivileged);
    ASSERT_TRUE(holder.Usable());
    ASSERT_EQ(::unlink(log.c_str()), 0);
    // A file of the same name made since is another file, and is not written.
    WriteBytes(log, "new 1ms\n");
    RunOptions options;
    options.args = {holder.HeldPath()};
    options.unprivileged = unprivileged;
    ExpectReady(RunMscut(options));
    EXPECT_EQ(ReadBytes(holder.HeldPath()), kAfter);
    EXPECT_EQ(ReadBytes(log), "new 1ms\n");
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"log.txt"});
  }
}

// A process with a mount of its own over a folder holds the file there; the
// text of its descriptor's link names a path that, in the run's mounts,
// leads to another file. That other file is never written; the held one is
// rewritten in its own folder, through the process's root.
TEST(Open, DescriptorOfAProcessInOtherMountsLeadsToItsOwnFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  TempDir dir;
  const std::string folder = dir.File("mounted");
  fs::create_directory(folder);
  const std::string host = "host 1ms\nhost line\n";
  const std::string log = folder + "/log.txt";
  WriteBytes(log, host);
  Holder other(log, false, folder, kBefore);
  if (!other.Usable()) GTEST_SKIP() << "no mount namespace of its own to be had here";
  const std::string inside = other.Proc() + "/root" + log;
  const struct stat before = StatOf(inside);
  ASSERT_NE(before.st_dev, StatOf(log).st_dev);

  RunOptions options;
  options.args = {other.HeldPath()};
  ExpectReady(RunMscut(options));
  EXPECT_EQ(ReadBytes(inside), kAfter);
  EXPECT_NE(StatOf(inside).st_ino, before.st_ino) << "written in place";
  EXPECT_EQ(ReadBytes(log), host);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"mounted"});
  EXPECT_EQ(NamesIn(other.Proc() + "/root" + folder), std::vector<std::string>{"log.txt"});
}

// The path changes after the system's open and before the walk that finds
// the file's folder: the run says the file changed under it, and writes
// neither the file it opened nor whatever the path names now.
TEST(Open, PathChangedBetweenTheOpenAndTheWalkIsAChangedFile) {
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> change;
  };
  const Case cases[] = {
      {"another file renamed over it",
       [](const std::string& folder) {
         ASSERT_EQ(::rename((folder + "/other.txt").c_str(), (folder + "/log.txt").c_str()), 0);
       }},
      {"removed",
       [](const std::string& folder) { ASSERT_EQ(::unlink((folder + "/log.txt").c_str()), 0); }},
      {"its folder renamed away",
       [](const std::string& folder) {
         ASSERT_EQ(::rename(folder.c_str(), (folder + ".moved").c_str()), 0);
       }},
      {"a link to itself in its place",
       [](const std::string& folder) {
         const std::string log = folder + "/log.txt";
         ASSERT_EQ(::unlink(log.c_str()), 0);
         ASSERT_EQ(::symlink("log.txt", log.c_str()), 0);
       }},
      {"a file in place of its folder",
       [](const std::string& folder) {
         ASSERT_EQ(::rename(folder.c_str(), (folder + ".moved").c_str()), 0);
         WriteBytes(folder, "a file 1ms\n");
       }},
  };
  for (bool unprivileged : {false, true}) {
    if (unprivileged && ::geteuid() != 0) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (unprivileged ? ", run as nobody" : ""));
      TempDir dir;
      const std::string folder = dir.File("logs");
      fs::create_directory(folder);
      const std::string log = folder + "/log.txt";
      const std::string other_bytes = "other 2ms\nline\n";
      WriteBytes(log, kBefore);
      WriteBytes(folder + "/other.txt", other_bytes);
      // Second names outside the folder, to find both files by afterwards.
      ASSERT_EQ(::link(log.c_str(), dir.File("log.keep").c_str()), 0);
      ASSERT_EQ(::link((folder + "/other.txt").c_str(), dir.File("other.keep").c_str()), 0);
      if (unprivileged) {
        for (const std::string& path : {dir.Path(), folder, log, folder + "/other.txt"})
          GiveToNobody(path);
      }
      const struct stat log_before = StatOf(log), other_before = StatOf(folder + "/other.txt");

      bool changed = false;
      RunOptions options;
      options.args = {log};
      options.unprivileged = unprivileged;
      options.trace_from_open_of = log;
      options.at_syscall = [&](const SyscallStop& stop) {
        if (!stop.entry || stop.index != 0) return AfterStop::kGoOn;
        c.change(folder);
        changed = true;
        return AfterStop::kRelease;
      };
      RunResult run = RunMscut(options);
      ASSERT_TRUE(changed);
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(Masked(run.err).starts_with("Exception EReadError in module ")) << run.err;
      EXPECT_EQ(ReadBytes(dir.File("log.keep")), kBefore);
      EXPECT_EQ(ReadBytes(dir.File("other.keep")), other_bytes);
      const struct stat log_after = StatOf(dir.File("log.keep")),
                        other_after = StatOf(dir.File("other.keep"));
      EXPECT_EQ(log_after.st_ino, log_before.st_ino);
      EXPECT_EQ(log_after.st_mtim.tv_nsec, log_before.st_mtim.tv_nsec);
      EXPECT_EQ(other_after.st_ino, other_before.st_ino);
      EXPECT_EQ(other_after.st_mtim.tv_nsec, other_before.st_mtim.tv_nsec);
    }
  }
}

}  // namespace
}  // namespace mscut
