// A file written where it stands (it has a second name, or its folder takes
// no new one), while the world moves: another writer appends to it or cuts
// it during the write, the write itself fails, another program holds a
// lease on it, a FIFO takes its place. The file never loses another
// writer's bytes, never gains zeros, and gets its old bytes back when the
// new ones cannot all land; what the write clears (set-user-ID bits,
// capabilities) and what a rename would drop (inode flags) are kept.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/replace.h"
#include "support/ext4_image_linux.h"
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

// A log that shrinks (most lines dropped) or grows (each line keeps its
// length, the last one gains a line end) when it is rewritten.
Contents Log(bool grows) { return RequestLog(200, grows); }

// The open flags of the run's descriptor `fd`.
long FlagsOf(long pid, std::int64_t fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string word;
  while (info >> word) {
    if (word == "flags:" && info >> word) return std::strtol(word.c_str(), nullptr, 8);
  }
  return 0;
}

// Makes the system call the run is held at the exit of return `value`
// instead of what it returned.
bool SetResult(long pid, long value) {
#if defined(__x86_64__)
  return ::ptrace(PTRACE_POKEUSER, static_cast<pid_t>(pid), offsetof(struct user_regs_struct, rax),
                  value) == 0;
#else
  (void)pid;
  (void)value;
  return false;
#endif
}

constexpr bool kCanSetResults =
#if defined(__x86_64__)
    true;
#else
    false;
#endif

// What a file holds, in a word, for a message.
std::string Describe(const std::string& bytes, const Contents& log, const std::string& late) {
  if (bytes == log.before + late) return "the old bytes and the line";
  if (bytes == log.after + late) return "the new bytes and the line";
  if (bytes == late) return "the line alone";
  if (bytes == log.before) return "the old bytes alone";
  if (bytes == log.after) return "the new bytes alone";
  return std::to_string(bytes.size()) + " other bytes";
}

// Another writer appends a line, or copies the file away and cuts it to
// nothing (a rotation by copy and truncate) and then appends its line to
// the file it now writes anew, at each moment between two of the run's
// system calls in turn. The line is never lost, and no zero byte appears:
// the run says Ready! where the change came after its last look, and
// otherwise puts the old bytes back (the line after them) or leaves the file
// as the other writer made it, and says the file changed. Not tried: the
// instant just after a look, before the write or cut it guards.
TEST(InPlace, AnotherWriterDuringTheWriteLosesNothing) {
  struct Case {
    const char* what;
    bool grows;
    bool cut;  // cut to nothing before the line is appended
  };
  const Case cases[] = {
      {"appended to, shrinking", false, false},
      {"appended to, growing", true, false},
      {"copied and truncated, shrinking", false, true},
      {"copied and truncated, growing", true, true},
  };
  const std::string late = "late 1ms\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Contents log = Log(c.grows);
    TempDir dir;
    const std::string path = dir.File("log.txt");
    RunOptions options;
    options.args = {path};
    options.trace_from_open_of = path;
    int tried = 0, ready = 0, restored = 0, left = 0;
    bool skipped = false;
    const bool whole = AtEachStop(
        options,
        [&] {
          for (const std::string& name : dir.Names()) ::unlink(dir.File(name).c_str());
          LinkedLog(dir, log.before);
          skipped = false;
        },
        [&](const SyscallStop& stop) {
          if (IsLook(stop.number)) {
            skipped = true;
            return AfterStop::kRelease;
          }
          if (c.cut) {
            const std::string rotated = dir.File("log.txt.1");
            fs::copy_file(path, rotated);
            ::truncate(path.c_str(), 0);
          }
          Append(path, late);
          return AfterStop::kRelease;
        },
        [&](const RunResult& run, const SyscallStop&) {
          if (skipped) return;
          ++tried;
          const std::string now = ReadBytes(path);
          EXPECT_EQ(now.find('\0'), std::string::npos) << "zero bytes in the file";
          std::vector<std::string> copies;
          for (const std::string& name : dir.Names()) {
            if (name.find(".mscut-old-") != std::string::npos) copies.push_back(name);
          }
          const std::string holds = Describe(now, log, late);
          if (run.out == "Ready!\r\n") {
            // The change came after the last look, or before the read, which
            // then took the line in: the line "late 1ms" becomes "late", or,
            // where the old bytes end without a line end, joins their last
            // line.
            const std::string read_in = c.cut     ? "late\r\n"
                                        : c.grows ? log.after
                                                  : log.after + "late\r\n";
            if (now != read_in) {
              EXPECT_EQ(holds, c.cut ? "the line alone" : "the new bytes and the line");
            }
            EXPECT_TRUE(copies.empty());
            ++ready;
            return;
          }
          if (c.cut && copies.size() == 1) {
            // The report names the copy that keeps the old bytes.
            EXPECT_TRUE(Says(
                run, Report("EReadError", ChangedWithCopyText(path, dir.File(copies.front())))))
                << run.err;
          } else {
            EXPECT_TRUE(SaysChanged(run, path)) << run.err;
          }
          if (!c.cut) {
            EXPECT_EQ(holds, "the old bytes and the line");
            EXPECT_TRUE(copies.empty());
            ++restored;
          } else {
            // As the other writer made it; the old bytes stay in a copy should
            // the rotated file have taken a part of the new ones.
            EXPECT_EQ(holds, "the line alone");
            EXPECT_LE(copies.size(), 1u);
            // Where the rotated file took some of the new bytes, the old ones
            // are whole only in the copy, which must stay.
            if (ReadBytes(dir.File("log.txt.1")) != log.before) {
              EXPECT_EQ(copies.size(), 1u) << "the old bytes are nowhere whole";
            }
            for (const std::string& copy : copies) {
              EXPECT_EQ(Describe(ReadBytes(dir.File(copy)), log, late), "the old bytes alone");
            }
            ++left;
          }
        },
        {.at_exit = true});
    if (whole) {
      EXPECT_EQ(ReadBytes(path), log.after);
    }
    std::cout << "[ INFO ] " << c.what << ": changed at " << tried << " moments: " << ready
              << " Ready!, " << restored << " old bytes put back, " << left
              << " left as the other writer made it\n";
  }
}

// New content given in small writes, one making after another, from the
// same old bytes; at one write of one making, `between` acts on the file.
class InSmallWrites final : public platform::NewContent {
 public:
  InSmallWrites(std::string bytes, int making, std::size_t at, std::function<void()> between)
      : bytes_(std::move(bytes)), making_(making), at_(at), between_(std::move(between)) {}
  bool Make(platform::OldBytes&, platform::NewBytes& out) override {
    ++made_;
    for (std::size_t i = 0; i < bytes_.size(); i += kPiece) {
      if (made_ == making_ && i == at_) between_();
      if (out.Write(bytes_.data() + i, std::min(kPiece, bytes_.size() - i)) != 0) return false;
    }
    return true;
  }
  static constexpr std::size_t kPiece = 16;

 private:
  std::string bytes_;
  int making_;
  std::size_t at_;
  std::function<void()> between_;
  int made_ = 0;
};

// The new bytes are made again as they are written, in many writes: another
// writer that appends to the file or cuts it between two of them is seen
// before the next, on every pass (the bytes of a growing file past its old
// end, then those before it). An append is put after the old bytes; a cut
// leaves the file as the other writer made it, with no zero byte, and the
// old bytes stay in the copy.
TEST(InPlace, AnotherWriterBetweenTwoStreamedWritesIsSeen) {
  struct Case {
    const char* what;
    std::size_t new_size;
    int making;  // 1 counts the bytes, 2 and 3 write them
    std::size_t at;
    bool cut;
  };
  const std::size_t old_size = 4096;
  const Case cases[] = {
      {"shrinking, appended to", 2048, 2, 1024, false},
      {"shrinking, copied and truncated", 2048, 2, 1024, true},
      {"growing, past the old end, appended to", 6144, 2, 5008, false},
      {"growing, past the old end, copied and truncated", 6144, 2, 5008, true},
      {"growing, before the old end, appended to", 6144, 3, 1024, false},
      {"growing, before the old end, copied and truncated", 6144, 3, 1024, true},
  };
  const std::string late = "late 1ms\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string old_bytes;
    while (old_bytes.size() < old_size)
      old_bytes += "GET /a?took=" + std::to_string(old_bytes.size()) + "ms\n";
    old_bytes.resize(old_size - 1);
    old_bytes += "\n";
    const std::string path = LinkedLog(dir, old_bytes);
    platform::HeldFile file;
    ASSERT_TRUE(file.Open(path).Ok());
    InSmallWrites content(std::string(c.new_size, 'n'), c.making, c.at, [&] {
      if (c.cut) {
        fs::copy_file(path, dir.File("log.txt.1"));
        ASSERT_EQ(::truncate(path.c_str(), 0), 0);
      }
      Append(path, late);
    });
    const platform::ReplaceResult result = platform::ReplaceContent(file, content);
    EXPECT_EQ(result.outcome, platform::ReplaceOutcome::kChanged);
    const std::string now = ReadBytes(path);
    EXPECT_EQ(now.find('\0'), std::string::npos) << "zero bytes in the file";
    std::vector<std::string> copies, others;
    for (const std::string& name : dir.Names()) {
      (name.find(".mscut-old-") != std::string::npos ? copies : others).push_back(name);
    }
    if (c.cut) {
      EXPECT_EQ(now, late);
      EXPECT_EQ(copies.size(), 1u);
      for (const std::string& copy : copies) EXPECT_EQ(ReadBytes(dir.File(copy)), old_bytes);
      EXPECT_EQ(others, (std::vector<std::string>{"log-link.txt", "log.txt", "log.txt.1"}));
    } else {
      EXPECT_EQ(now, old_bytes + late);
      EXPECT_TRUE(copies.empty());
      EXPECT_EQ(others, kLogAndLink);
    }
  }
}

// New content that gives other bytes, or none, when it is made again as it
// is written than when its bytes were counted.
class MadeOtherwise final : public platform::NewContent {
 public:
  MadeOtherwise(std::string first, std::string later, bool gives_up)
      : first_(std::move(first)), later_(std::move(later)), gives_up_(gives_up) {}
  bool Make(platform::OldBytes&, platform::NewBytes& out) override {
    const std::string& bytes = made_++ == 0 ? first_ : later_;
    if (out.Write(bytes.data(), bytes.size()) != 0) return false;
    return made_ == 1 || !gives_up_;
  }

 private:
  std::string first_, later_;
  bool gives_up_;
  int made_ = 0;
};

// What was written of bytes that the content no longer gives whole cannot
// stay: the old bytes are put back, and the copy goes.
TEST(InPlace, ContentThatDiffersWhenMadeAgainIsAFailedWrite) {
  struct Case {
    const char* what;
    std::size_t first, later;
    bool gives_up;
  };
  const Case cases[] = {
      {"shrinking, more bytes", 20, 24, false},
      {"shrinking, fewer bytes", 20, 16, false},
      {"shrinking, gives up", 20, 20, true},
      {"growing, more bytes", 60, 64, false},
      {"growing, fewer bytes past the old end", 60, 50, false},
      {"growing, fewer bytes before it", 60, 16, false},
      {"growing, gives up", 60, 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = LinkedLog(dir, kBefore);
    platform::HeldFile file;
    ASSERT_TRUE(file.Open(path).Ok());
    MadeOtherwise content(std::string(c.first, 'f'), std::string(c.later, 'l'), c.gives_up);
    const platform::ReplaceResult result = platform::ReplaceContent(file, content);
    EXPECT_EQ(result.outcome, platform::ReplaceOutcome::kWrite);
    EXPECT_EQ(ReadBytes(path), kBefore);
    EXPECT_EQ(dir.Names(), kLogAndLink);
  }
}

// Reads all of the old bytes, after another writer has written over the
// file's own.
class OverwrittenMeanwhile final : public platform::NewContent {
 public:
  explicit OverwrittenMeanwhile(std::string other) : other_(std::move(other)) {}
  bool Make(platform::OldBytes& old, platform::NewBytes& out) override {
    const std::string garbage(static_cast<std::size_t>(old.Size()), 'g');
    WriteBytes(other_, garbage);
    char buffer[7];
    for (std::size_t got = 1; got != 0;) {
      if (old.Read(buffer, sizeof buffer, got) != 0) return false;
      read.append(buffer, got);
    }
    return out.Write("x\r\n", 3) == 0;
  }
  std::string read;

 private:
  std::string other_;
};

// The new bytes are made from the copy of the old ones, never from the file
// being written: another writer's bytes over the file's own reach no part
// of them, and are left as they are.
TEST(InPlace, NewBytesComeFromTheCopyOfTheOldOnes) {
  TempDir dir;
  const std::string old_bytes = kBefore;
  const std::string path = LinkedLog(dir, old_bytes);
  platform::HeldFile file;
  ASSERT_EQ(file.Open(path), platform::OpenResult::Opened());
  OverwrittenMeanwhile content(dir.File("log-link.txt"));
  const platform::ReplaceResult result = platform::ReplaceContent(file, content);
  EXPECT_EQ(content.read, old_bytes);
  EXPECT_EQ(result.outcome, platform::ReplaceOutcome::kChanged);
  EXPECT_EQ(ReadBytes(path), std::string(old_bytes.size(), 'g'));
  EXPECT_EQ(dir.Names(), kLogAndLink);
}

// The write, the cut or the flush of the file fails after the write has
// begun (the system's answer replaced by an I/O error at that call's exit):
// the old bytes are put back from the copy, and the copy goes.
TEST(InPlace, FailedWritePutsTheOldBytesBack) {
  if (!kCanSetResults) GTEST_SKIP() << "a system call's result is set only on x86-64 here";
  struct Case {
    const char* what;
    bool grows;
    long call;
    int nth;  // which of those calls on the file, from 0
  };
  const Case cases[] = {
      {"the write, shrinking", false, SYS_pwrite64, 0},
      {"the cut, shrinking", false, SYS_ftruncate, 0},
      {"the flush, shrinking", false, SYS_fsync, 0},
      {"the first write, growing", true, SYS_pwrite64, 0},
      {"the second write, growing", true, SYS_pwrite64, 1},
      {"the flush, growing", true, SYS_fsync, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Contents log = Log(c.grows);
    TempDir dir;
    const std::string path = LinkedLog(dir, log.before);
    struct stat file {};
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    RunOptions options;
    options.args = {path};
    options.trace_from_open_of = path;
    int seen = 0;
    bool failed = false;
    options.at_syscall = [&](const SyscallStop& stop) {
      if (stop.entry || stop.number != c.call || !DescriptorLeadsTo(stop.pid, stop.args[0], file))
        return AfterStop::kGoOn;
      if (seen++ != c.nth) return AfterStop::kGoOn;
      failed = SetResult(stop.pid, -EIO);
      return AfterStop::kRelease;
    };
    RunResult run = RunMscut(options);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(SaysWriteError(run)) << run.out << run.err;
    EXPECT_EQ(ReadBytes(path), log.before);
    EXPECT_EQ(dir.Names(), kLogAndLink);
  }
}

// The claim of room for a growing file (the claim that keeps the file's
// size, not the copy's): a file system that cannot claim room ahead is no
// failure, any other answer is.
TEST(InPlace, GrowthClaimAnswers) {
  if (!kCanSetResults) GTEST_SKIP() << "a system call's result is set only on x86-64 here";
  struct Case {
    const char* what;
    int error;
    bool ready;
  };
  const Case cases[] = {
      {"not supported", EOPNOTSUPP, true},
      {"no room", ENOSPC, false},
      {"an I/O error", EIO, false},
  };
  const Contents log = Log(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = LinkedLog(dir, log.before);
    RunOptions options;
    options.args = {path};
    options.trace_from_open_of = path;
    bool answered = false;
    options.at_syscall = [&](const SyscallStop& stop) {
      if (stop.entry || stop.number != SYS_fallocate || stop.args[1] != FALLOC_FL_KEEP_SIZE)
        return AfterStop::kGoOn;
      answered = SetResult(stop.pid, -c.error);
      return AfterStop::kRelease;
    };
    RunResult run = RunMscut(options);
    ASSERT_TRUE(answered);
    if (c.ready) {
      ExpectReady(run);
      EXPECT_EQ(ReadBytes(path), log.after);
    } else {
      EXPECT_TRUE(SaysWriteError(run)) << run.out << run.err;
      EXPECT_EQ(ReadBytes(path), log.before);
    }
    EXPECT_EQ(dir.Names(), kLogAndLink);
  }
}

// A file that keeps its size claims no room to grow: on a full disk, that
// claim would fail where the write need not.
TEST(InPlace, SameSizeClaimsNoGrowth) {
  const std::string before = "ms \nms \n", after = "ms\r\nms\r\n";
  ASSERT_EQ(before.size(), after.size());
  TempDir dir;
  const std::string path = LinkedLog(dir, before);
  RunOptions options;
  options.args = {path};
  options.trace_from_open_of = path;
  int claims = 0;
  options.at_syscall = [&](const SyscallStop& stop) {
    if (stop.entry && stop.number == SYS_fallocate && stop.args[1] == FALLOC_FL_KEEP_SIZE) ++claims;
    return AfterStop::kGoOn;
  };
  ExpectTracedReady(RunMscut(options));
  EXPECT_EQ(ReadBytes(path), after);
  EXPECT_EQ(claims, 0);
}

// Where the folder makes no unnamed files, the new content is written under
// a name of its own: a step that fails after it goes takes that name away.
TEST(InPlace, NamedTemporaryGoesWhenALaterStepFails) {
  if (!kCanSetResults) GTEST_SKIP() << "a system call's result is set only on x86-64 here";
  TempDir dir;
  const std::string path = dir.Write("log.txt", kBefore);
  RunOptions options;
  options.args = {path};
  options.trace_from_open_of = path;
  bool unnamed_refused = false, flush_failed = false;
  options.at_syscall = [&](const SyscallStop& stop) {
    if (stop.entry) return AfterStop::kGoOn;
    std::string name;
    std::uint64_t flags = 0;
    if (!unnamed_refused && OpenByName(stop, name, flags) && (flags & O_TMPFILE) == O_TMPFILE) {
      unnamed_refused = SetResult(stop.pid, -EOPNOTSUPP);
    } else if (unnamed_refused && (stop.number == SYS_fsync || stop.number == SYS_fdatasync)) {
      flush_failed = SetResult(stop.pid, -EIO);
      return AfterStop::kRelease;
    }
    return AfterStop::kGoOn;
  };
  RunResult run = RunMscut(options);
  ASSERT_TRUE(unnamed_refused);
  ASSERT_TRUE(flush_failed);
  EXPECT_TRUE(SaysWriteError(run)) << run.out << run.err;
  EXPECT_EQ(ReadBytes(path), kBefore);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"log.txt"});
}

// The file is cut short while its old bytes are copied: it changed.
TEST(InPlace, FileCutWhileCopiedIsChanged) {
  const Contents log = Log(false);
  TempDir dir;
  const std::string path = LinkedLog(dir, log.before);
  RunOptions options;
  options.args = {path};
  options.trace_from_open_of = path;
  struct stat file {};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  bool cut = false;
  options.at_syscall = [&](const SyscallStop& stop) {
    const bool copies = stop.number == SYS_copy_file_range || stop.number == SYS_pread64;
    if (!stop.entry || !copies || !DescriptorLeadsTo(stop.pid, stop.args[0], file))
      return AfterStop::kGoOn;
    cut = ::truncate(path.c_str(), 100) == 0;
    return AfterStop::kRelease;
  };
  RunResult run = RunMscut(options);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(SaysChanged(run, path)) << run.out << run.err;
  EXPECT_EQ(ReadBytes(path), log.before.substr(0, 100));
  EXPECT_EQ(dir.Names(), kLogAndLink);
}

// The copy of the old bytes is trusted only once it is on the disk: where
// its flush fails, no byte of the file is written, and nothing is left.
TEST(InPlace, CopyWhoseFlushFailsIsNeverTrusted) {
  if (!kCanSetResults) GTEST_SKIP() << "a system call's result is set only on x86-64 here";
  const Contents log = Log(false);
  TempDir dir;
  const std::string path = LinkedLog(dir, log.before);
  struct stat file {};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  RunOptions options;
  options.args = {path};
  options.trace_from_open_of = path;
  bool failed = false;
  options.at_syscall = [&](const SyscallStop& stop) {
    // The first flush of another file than the log is the copy's.
    if (stop.entry || stop.number != SYS_fsync || DescriptorLeadsTo(stop.pid, stop.args[0], file))
      return AfterStop::kGoOn;
    failed = SetResult(stop.pid, -EIO);
    return AfterStop::kRelease;
  };
  RunResult run = RunMscut(options);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(Says(run, Report("EFCreateError", CannotText("create", path, "Input/output error"))))
      << run.out << run.err;
  EXPECT_EQ(ReadBytes(path), log.before);
  EXPECT_EQ(dir.Names(), kLogAndLink);
}

// A folder of nobody's for a run as nobody.
std::string NobodysFolder(const TempDir& dir) {
  const std::string folder = dir.File("home");
  fs::create_directory(folder);
  EXPECT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  return folder;
}

// kBefore as "tool.log" in nobody's folder, owned by nobody and of `group`,
// with `mode` (0: as made), and with a second name, "tool-link.log", when
// `linked`. Its path goes in `path`.
void MakeNobodysLog(const TempDir& dir, gid_t group, unsigned mode, bool linked,
                    std::string& path) {
  const std::string folder = NobodysFolder(dir);
  path = folder + "/tool.log";
  WriteBytes(path, kBefore);
  ASSERT_EQ(::chown(path.c_str(), kNobody, group), 0);
  if (mode != 0) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  if (linked) {
    ASSERT_EQ(::link(path.c_str(), (folder + "/tool-link.log").c_str()), 0);
  }
}

// A write by the owner, who is not root, clears the set-user-ID and
// set-group-ID bits: they are put back after the last write, on either road.
TEST(InPlace, OwnersSetUserIdBitsAreKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, and the user nobody";
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "in place" : "through a new file");
    TempDir dir;
    std::string path;
    ASSERT_NO_FATAL_FAILURE(MakeNobodysLog(dir, kNobody, 06755, linked, path));
    RunOptions options;
    options.args = {path};
    options.unprivileged = true;
    ExpectReady(RunMscut(options));
    EXPECT_EQ(ReadBytes(path), kAfter);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 06755u);
  }
}

// The old bytes put back after a failed write get back the set-user-ID and
// set-group-ID bits that the writes cleared.
TEST(InPlace, PutBackKeepsTheSetUserIdBits) {
  if (!kCanSetResults) GTEST_SKIP() << "a system call's result is set only on x86-64 here";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, and the user nobody";
  TempDir dir;
  std::string path;
  ASSERT_NO_FATAL_FAILURE(MakeNobodysLog(dir, kNobody, 06755, true, path));
  struct stat file {};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  RunOptions options;
  options.args = {path};
  options.unprivileged = true;
  options.trace_from_open_of = path;
  bool failed = false;
  options.at_syscall = [&](const SyscallStop& stop) {
    if (stop.entry || stop.number != SYS_pwrite64 ||
        !DescriptorLeadsTo(stop.pid, stop.args[0], file))
      return AfterStop::kGoOn;
    failed = SetResult(stop.pid, -EIO);
    return AfterStop::kRelease;
  };
  RunResult run = RunMscut(options);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(SaysWriteError(run)) << run.out << run.err;
  EXPECT_EQ(ReadBytes(path), kBefore);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 06755u);
}

// A set-group-ID bit of a group the owner is not in (an administrator's)
// would be cleared by the write and could not be put back: written in place,
// the file is refused before any byte changes, with the system's word for
// why, and keeps its bytes and its mode.
TEST(InPlace, SetGroupIdOfAnotherGroupIsRefusedUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, and the user nobody";
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "in place" : "a new file would lose the bit too");
    TempDir dir;
    std::string path;
    ASSERT_NO_FATAL_FAILURE(MakeNobodysLog(dir, 0, 02775, linked, path));
    const std::string folder = dir.File("home");
    std::vector<std::string> names = {"tool.log"};
    if (linked) names.insert(names.begin(), "tool-link.log");
    RunOptions options;
    options.args = {path};
    options.unprivileged = true;
    ExpectFailed(RunMscut(options), "EFCreateError",
                 CannotText("create", path, "Operation not permitted"));
    EXPECT_EQ(ReadBytes(path), kBefore);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02775u);
    EXPECT_EQ(NamesIn(folder), names);
  }
}

// The copy of the old bytes cannot be removed once the new ones are on the
// disk (its folder lost its write right meanwhile): the rewrite is done, and
// the copy stays beside the file with the old bytes. Run as nobody, in a
// process of the test's own held at its system calls, so that the result
// can be read.
TEST(InPlace, CopyThatCannotBeRemovedStaysWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, and the user nobody";
  TempDir dir;
  const std::string folder = NobodysFolder(dir);
  const std::string path = folder + "/log.txt";
  WriteBytes(path, kBefore);
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::link(path.c_str(), (folder + "/log-link.txt").c_str()), 0);
  const std::string after = kAfter;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
      ::_exit(2);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || ::raise(SIGSTOP) != 0) ::_exit(2);
    platform::HeldFile file;
    if (!file.Open(path).Ok()) ::_exit(3);
    const platform::ReplaceResult result =
        platform::ReplaceContent(file, after.data(), after.size());
    ::_exit(result.outcome == platform::ReplaceOutcome::kDone ? 10 : 4);
  }
  bool denied = false;
  const int status = FollowStops(child, nullptr, [&](const SyscallStop& stop) {
    if (!denied && stop.entry && stop.number == SYS_unlinkat)
      denied = ::chmod(folder.c_str(), 0555) == 0;
    return AfterStop::kGoOn;
  });
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(denied);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 10) << "2: no user nobody, 3: not opened, 4: not replaced";
  EXPECT_EQ(ReadBytes(path), kAfter);
  std::vector<std::string> copies;
  for (const std::string& name : NamesIn(folder)) {
    if (name.find(".mscut-old-") != std::string::npos) copies.push_back(name);
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(ReadBytes(folder + "/" + copies.front()), kBefore);
}

// File capabilities, which any write drops, even root's, are kept.
TEST(InPlace, CapabilitiesAreKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file capabilities";
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "in place" : "through a new file");
    TempDir dir;
    const std::string path = dir.Write("tool.log", kBefore);
    if (linked) {
      ASSERT_EQ(::link(path.c_str(), dir.File("tool-link.log").c_str()), 0);
    }
    // Version 2: the magic and flags (effective), then permitted and
    // inheritable for each half of the set; CAP_NET_RAW is 13.
    const std::uint32_t words[5] = {0x02000001, 1u << 13, 0, 0, 0};
    const std::string value(reinterpret_cast<const char*>(words), sizeof words);
    if (::setxattr(path.c_str(), "security.capability", value.data(), value.size(), 0) != 0)
      GTEST_SKIP() << "the file system takes no capabilities: " << std::strerror(errno);
    ExpectReady(RunOn(path));
    EXPECT_EQ(ReadBytes(path), kAfter);
    char now[64];
    const ssize_t n = ::getxattr(path.c_str(), "security.capability", now, sizeof now);
    ASSERT_GT(n, 0) << std::strerror(errno);
    EXPECT_EQ(std::string(now, static_cast<std::size_t>(n)), value);
  }
}

// Capabilities that the user may not set again (only root may) would be lost
// by the write: written in place as their owner, the file is refused before
// any byte changes, and keeps them.
TEST(InPlace, CapabilitiesTheUserMayNotSetAreRefusedUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file capabilities";
  TempDir dir;
  std::string path;
  ASSERT_NO_FATAL_FAILURE(MakeNobodysLog(dir, kNobody, 0, true, path));
  const std::string folder = dir.File("home");
  const std::uint32_t words[5] = {0x02000001, 1u << 13, 0, 0, 0};  // CAP_NET_RAW, effective
  const std::string value(reinterpret_cast<const char*>(words), sizeof words);
  if (::setxattr(path.c_str(), "security.capability", value.data(), value.size(), 0) != 0)
    GTEST_SKIP() << "the file system takes no capabilities: " << std::strerror(errno);
  RunOptions options;
  options.args = {path};
  options.unprivileged = true;
  ExpectFailed(RunMscut(options), "EFCreateError",
               CannotText("create", path, "Operation not permitted"));
  EXPECT_EQ(ReadBytes(path), kBefore);
  char now[64];
  const ssize_t n = ::getxattr(path.c_str(), "security.capability", now, sizeof now);
  ASSERT_GT(n, 0) << std::strerror(errno);
  EXPECT_EQ(std::string(now, static_cast<std::size_t>(n)), value);
  EXPECT_EQ(NamesIn(folder), (std::vector<std::string>{"tool-link.log", "tool.log"}));
}

int FlagsOfFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = -1;
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
  if (fd >= 0) ::close(fd);
  return flags;
}

// Inode flags a user sets (synchronous writes, no dump, no access times)
// stay with the file through the rename road.
TEST(InPlace, InodeFlagsAreKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  TempDir scratch;
  Ext4Image place(scratch);
  if (!place.Mounted()) GTEST_SKIP() << "no ext4 image could be made and mounted here";
  const std::string path = place.File("log.txt");
  WriteBytes(path, kBefore);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
  flags |= FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL;
  ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
  ::close(fd);
  const int before = FlagsOfFile(path);
  ExpectReady(RunOn(path));
  EXPECT_EQ(ReadBytes(path), kAfter);
  EXPECT_EQ(FlagsOfFile(path) & FS_FL_USER_MODIFIABLE, before & FS_FL_USER_MODIFIABLE);
}

// The flags of today's file systems beyond the old common ones, and the
// project id, go with the file through a new one exactly: btrfs's no copy
// on write ('C') and xfs's project id are kept, and a flag that the new
// file took from its folder and the old one did not have goes.
TEST(InPlace, FlagsOfEachFileSystemAndTheProjectAreKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  struct Case {
    const char* what;
    const char* mkfs;
    int file_flags;    // set on the file while it is empty
    int folder_flags;  // set on its folder, for new files to take
    unsigned projid;   // the file's project, where not 0
  };
  const Case cases[] = {
      {"btrfs, no copy on write", "mkfs.btrfs -q -f", FS_NOCOW_FL, 0, 0},
      {"btrfs, a folder that hands down no copy on write", "mkfs.btrfs -q -f", 0, FS_NOCOW_FL, 0},
      {"xfs, a project", "mkfs.xfs -q -f", 0, 0, 4242},
  };
  int tried = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir scratch;
    Ext4Image place(scratch, c.mkfs, 300 << 20);
    if (!place.Mounted()) {
      std::cout << "[ INFO ] skipped " << c.what << ": no such file system could be made here\n";
      continue;
    }
    ++tried;
    const std::string folder = place.File("logs"), path = folder + "/log.txt";
    fs::create_directory(folder);
    WriteBytes(path, "");
    auto set_flags = [](const std::string& at, int add) {
      int fd = ::open(at.c_str(), O_RDONLY | O_CLOEXEC);
      int flags = 0;
      bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
      flags |= add;
      ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (c.file_flags != 0) {
      ASSERT_TRUE(set_flags(path, c.file_flags));
    }
    if (c.projid != 0) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      struct fsxattr x {};
      ASSERT_EQ(::ioctl(fd, FS_IOC_FSGETXATTR, &x), 0);
      x.fsx_projid = c.projid;
      ASSERT_EQ(::ioctl(fd, FS_IOC_FSSETXATTR, &x), 0);
      ::close(fd);
    }
    WriteBytes(path, kBefore);
    if (c.folder_flags != 0) {
      ASSERT_TRUE(set_flags(folder, c.folder_flags));
    }
    const int before = FlagsOfFile(path);
    ExpectReady(RunOn(path));
    EXPECT_EQ(ReadBytes(path), kAfter);
    EXPECT_EQ(FlagsOfFile(path), before);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct fsxattr x {};
    if (fd >= 0 && ::ioctl(fd, FS_IOC_FSGETXATTR, &x) == 0) {
      EXPECT_EQ(x.fsx_projid, c.projid);
    }
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(NamesIn(folder), std::vector<std::string>{"log.txt"});
  }
  if (tried == 0) GTEST_SKIP() << "neither btrfs nor xfs could be made and mounted here";
}

// Another program (a file server) holds a lease on the file, and lets go
// half a second after the system asks it to: the run waits for that.
void ExpectLeaseWaitedFor(int open_flags, int lease) {
  TempDir dir;
  const std::string path = dir.Write("log.txt", kBefore);
  int ready[2], told[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    ::sigprocmask(SIG_BLOCK, &io, nullptr);
    int fd = ::open(path.c_str(), open_flags | O_CLOEXEC);
    const char held = fd >= 0 && ::fcntl(fd, F_SETLEASE, lease) == 0 ? '1' : '0';
    if (::write(ready[1], &held, 1) != 1 || held != '1') ::_exit(1);
    int signal = 0;
    ::sigwait(&io, &signal);
    ::usleep(500 * 1000);
    const char broke = '1';
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    (void)!::write(told[1], &broke, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(told[1]);
  char held = '0';
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  if (held != '1') {
    ::waitpid(holder, nullptr, 0);
    GTEST_SKIP() << "no lease to be had on this file system";
  }
  RunResult run = RunOn(path);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // Written by the holder once it let go.
  char broke = '0';
  EXPECT_EQ(::read(told[0], &broke, 1), 1) << "the holder had not let go";
  ::close(ready[0]);
  ::close(told[0]);
  ExpectReady(run);
  EXPECT_EQ(ReadBytes(path), kAfter);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"log.txt"});
}

TEST(InPlace, LeaseHolderIsWaitedFor) {
  struct Case {
    const char* what;
    int open, lease;
  };
  // A read lease is broken by the open for writing; a write lease (a file
  // server's oplock) already by the open for reading.
  const Case cases[] = {{"a read lease", O_RDONLY, F_RDLCK}, {"a write lease", O_RDWR, F_WRLCK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectLeaseWaitedFor(c.open, c.lease);
    if (testing::Test::IsSkipped()) return;
  }
}

// A log that only a container image's lower layer holds: the first open
// for writing copies it up, which is no change of the file.
TEST(InPlace, FileOfAnOverlaysLowerLayer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  TempDir dir;
  for (const char* name : {"lower", "upper", "work", "merged"})
    fs::create_directory(dir.File(name));
  WriteBytes(dir.File("lower/log.txt"), kBefore);
  const std::string options = "lowerdir=" + dir.File("lower") + ",upperdir=" + dir.File("upper") +
                              ",workdir=" + dir.File("work");
  const std::string merged = dir.File("merged");
  if (::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0)
    GTEST_SKIP() << "no overlay could be mounted here: " << std::strerror(errno);
  ExpectReady(RunOn(merged + "/log.txt"));
  EXPECT_EQ(ReadBytes(merged + "/log.txt"), kAfter);
  EXPECT_EQ(NamesIn(merged), std::vector<std::string>{"log.txt"});
  EXPECT_EQ(ReadBytes(dir.File("lower/log.txt")), kBefore);
  if (::umount(merged.c_str()) != 0) ::umount2(merged.c_str(), MNT_DETACH);
}

// A FIFO renamed over the file at each moment of the run in turn, with a
// reader waiting on it: the run never opens it for anything but a look.
TEST(InPlace, FifoSwappedInIsNeverOpened) {
  TempDir dir;
  const std::string path = dir.File("log.txt"), fifo = dir.File("fifo");
  RunOptions options;
  options.args = {path};
  options.trace_from_open_of = path;
  std::ostringstream reached;
  int stops = 0, reader = -1;
  struct stat swapped {};
  bool swap = false;
  long swapped_at = -1;
  AtEachStop(
      options,
      [&] {
        if (reader >= 0) ::close(reader);
        for (const std::string& name : dir.Names()) ::unlink(dir.File(name).c_str());
        WriteBytes(path, kBefore);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_EQ(::stat(fifo.c_str(), &swapped), 0);
        swap = false;
      },
      [&](const SyscallStop& stop) {
        swap = ::rename(fifo.c_str(), path.c_str()) == 0;
        swapped_at = stop.index;
        return AfterStop::kGoOn;
      },
      [&](const RunResult&, const SyscallStop&) {
        ASSERT_TRUE(swap);
        ++stops;
      },
      {.watch = [&](const SyscallStop& stop) {
        if (swap && !stop.entry && IsOpenByName(stop.number) && stop.result >= 0 &&
            DescriptorLeadsTo(stop.pid, static_cast<std::uint64_t>(stop.result), swapped) &&
            (FlagsOf(stop.pid, stop.result) & O_PATH) == 0) {
          reached << " swapped at stop " << swapped_at << ", opened with flags 0" << std::oct
                  << FlagsOf(stop.pid, stop.result) << std::dec << ";";
        }
      }});
  if (reader >= 0) ::close(reader);
  EXPECT_EQ(reached.str(), "") << "a FIFO that took the file's place was opened";
  std::cout << "[ INFO ] a FIFO swapped in at each of " << stops << " stops\n";
}

}  // namespace
}  // namespace mscut
