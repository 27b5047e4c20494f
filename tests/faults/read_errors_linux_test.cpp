// Read errors of a real file system: a FUSE mount of a backing folder whose
// reads fail at a given byte, from the start or once a page has been read.
// A byte the system cannot give never becomes a byte: the run says it could
// not read the file, and the file keeps every byte it had.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/report.h"
#include "support/sample.h"

namespace mscut {
namespace {

namespace fs = std::filesystem;
using namespace test;

// The backing folder `backing` of a scratch folder, mounted through the test
// file system at `mnt` beside it, with the given options, for as long as the
// object lives. When it cannot be mounted, Reason() says why.
class FuseMount {
 public:
  explicit FuseMount(std::vector<std::string> options)
      : backing_(dir_.File("backing")), mount_(dir_.File("mnt")) {
    fs::create_directory(backing_);
    fs::create_directory(mount_);
    if (std::string(MSCUT_FUSE_FAULTS).empty()) {
      reason_ = "built without libfuse3";
      return;
    }
    if (::geteuid() != 0) {
      reason_ = "mounting the test file system needs root";
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      reason_ = "no /dev/fuse";
      return;
    }
    struct stat folder {};
    ::stat(mount_.c_str(), &folder);
    // Other users too, with the kernel checking each file's modes.
    std::vector<std::string> words{MSCUT_FUSE_FAULTS};
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), {backing_, mount_, "-f", "-o",
                               "allow_other,default_permissions,fsname=fuse_faults"});
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string log = dir_.File("fuse.log");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Gone with the test, should the test end without unmounting.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Up once the mount point is on a device of its own; given up when the
    // file system ends first.
    for (;;) {
      struct stat now {};
      if (::stat(mount_.c_str(), &now) == 0 && now.st_dev != folder.st_dev) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        reason_ = "the test file system did not mount: " + ReadBytes(log);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  ~FuseMount() {
    if (pid_ <= 0) return;
    ::umount2(mount_.c_str(), MNT_DETACH);
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  const std::string& Reason() const { return reason_; }
  const TempDir& Dir() const { return dir_; }
  // A file's path in the backing folder, and through the mount.
  std::string Backing(const std::string& name) const { return backing_ + "/" + name; }
  std::string Mounted(const std::string& name) const { return mount_ + "/" + name; }
  // The names in the backing folder.
  std::vector<std::string> Names() const { return NamesIn(backing_); }
  // The backing folder and its file handed to the user nobody.
  void GiveToNobody(const std::string& name) const {
    ASSERT_EQ(::chown(backing_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(Backing(name).c_str(), kNobody, kNobody), 0);
  }

 private:
  TempDir dir_;
  std::string backing_;
  std::string mount_;
  pid_t pid_ = -1;
  std::string reason_;
};

// A log of many pages: its bytes and a byte in a page well past the first
// read of the run.
std::string LongLog() {
  std::string log;
  while (log.size() < (3u << 20)) log += "request 12ms\nidle\n";
  return log;
}

struct FailCase {
  const char* what;
  std::string bytes;
  std::uint64_t offset;  // the byte whose page fails
};

std::vector<FailCase> FailCases() {
  return {
      {"a small log, at its first byte", kBefore, 0},
      {"a small log, at its last byte", kBefore, sizeof kBefore - 2},
      {"a long log, in a late page", LongLog(), (5u << 20) / 2},
  };
}

void ExpectReadErrorAndKept(const RunResult& run, const FuseMount& mount,
                            const std::string& bytes) {
  ExpectFailed(run, "EReadError",
               "Cannot read file \"" + mount.Mounted("log.txt") + "\". Input/output error.");
  const std::string left = ReadBytes(mount.Backing("log.txt"));
  EXPECT_EQ(left.find('\0'), std::string::npos) << "NUL bytes written over the file";
  EXPECT_TRUE(left == bytes) << "the file lost its bytes";
  EXPECT_EQ(mount.Names(), std::vector<std::string>{"log.txt"});
}

TEST(ReadErrors, PageThatFailsFromTheStartIsAReadErrorAndKeepsTheFile) {
  for (const bool nobody : {false, true}) {
    for (const FailCase& c : FailCases()) {
      SCOPED_TRACE(std::string(c.what) + (nobody ? ", as nobody" : ", as root"));
      FuseMount mount({"--fail-reads=log.txt:" + std::to_string(c.offset)});
      if (!mount.Reason().empty()) GTEST_SKIP() << mount.Reason();
      WriteBytes(mount.Backing("log.txt"), c.bytes);
      RunOptions options;
      options.args = {mount.Mounted("log.txt")};
      if (nobody) {
        mount.GiveToNobody("log.txt");
        options.program = PublicCopyOfMscut(mount.Dir().Path());
        options.unprivileged = true;
      }
      ExpectReadErrorAndKept(RunMscut(options), mount, c.bytes);
    }
  }
}

// The page read once, by another reader, then dropped from the cache (each
// open drops it); the run's own read of it fails.
TEST(ReadErrors, PageThatReadOnceAndThenFailsIsAReadErrorAndKeepsTheFile) {
  for (const FailCase& c : FailCases()) {
    SCOPED_TRACE(c.what);
    FuseMount mount({"--fail-reads=log.txt:" + std::to_string(c.offset), "--fail-reads-after=1"});
    if (!mount.Reason().empty()) GTEST_SKIP() << mount.Reason();
    WriteBytes(mount.Backing("log.txt"), c.bytes);
    ASSERT_TRUE(ReadBytes(mount.Mounted("log.txt")) == c.bytes) << "the first read fails";
    RunOptions options;
    options.args = {mount.Mounted("log.txt")};
    ExpectReadErrorAndKept(RunMscut(options), mount, c.bytes);
  }
}

// The page read once by the run itself, and then dropped from the cache
// (each open drops it) at every system call the run makes after its open:
// whatever the run reads again of it fails. Each byte is read once, so the
// run gets its lines; a run that read a page again would have nothing of it
// to write.
TEST(ReadErrors, PageThatFailsAfterTheRunReadItIsNotReadAgain) {
  struct Case {
    const char* what;
    std::string bytes;
    std::uint64_t offset;
    std::string after;
  };
  std::string long_after;
  const std::string long_log = LongLog();
  for (std::size_t i = 0; i < long_log.size(); i += sizeof "request 12ms\nidle\n" - 1)
    long_after += "request\r\n";
  const Case cases[] = {
      {"a small log", kBefore, 0, kAfter},
      {"a long log", long_log, (5u << 20) / 2, long_after},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FuseMount mount({"--fail-reads=log.txt:" + std::to_string(c.offset), "--fail-reads-after=1"});
    if (!mount.Reason().empty()) GTEST_SKIP() << mount.Reason();
    WriteBytes(mount.Backing("log.txt"), c.bytes);
    const std::string path = mount.Mounted("log.txt");
    RunOptions options;
    options.args = {path};
    options.trace_from_open_of = path;
    options.at_syscall = [&](const SyscallStop& stop) {
      // Once it writes its message the file is done with, and the run goes
      // on untraced, as the leak checker of a sanitized build needs.
      if (stop.entry && stop.number == SYS_write && stop.args[0] == 1) return AfterStop::kRelease;
      if (stop.entry) ::close(::open(path.c_str(), O_RDONLY));
      return AfterStop::kGoOn;
    };
    RunResult run = RunMscut(options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "Ready!\r\n");
    const std::string left = ReadBytes(mount.Backing("log.txt"));
    EXPECT_EQ(left.find('\0'), std::string::npos) << "NUL bytes written over the file";
    EXPECT_TRUE(left == c.after) << "not the file's lines: "
                                 << testing::PrintToString(left.substr(0, 64));
    EXPECT_EQ(mount.Names(), std::vector<std::string>{"log.txt"});
  }
}

// A file system that cannot change modes: the new content still takes the
// file's place, with the rule applied.
TEST(NoChmodFileSystem, RunIsReadyWithTheNewBytes) {
  FuseMount mount({"--no-chmod"});
  if (!mount.Reason().empty()) GTEST_SKIP() << mount.Reason();
  WriteBytes(mount.Backing("log.txt"), kBefore);
  RunResult run = RunOn(mount.Mounted("log.txt"));
  ExpectReady(run);
  EXPECT_EQ(ReadBytes(mount.Backing("log.txt")), kAfter);
  EXPECT_EQ(mount.Names(), std::vector<std::string>{"log.txt"});
}

}  // namespace
}  // namespace mscut
