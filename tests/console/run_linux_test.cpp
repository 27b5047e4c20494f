// Runs whose outcome depends on Linux file-system features and on what
// standard output is: links, permissions and owners, a terminal or a file.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "support/files.h"
#include "support/process.h"
#include "support/report.h"
#include "support/sample.h"
#include "support/traced_linux.h"

namespace mscut {
namespace {

namespace fs = std::filesystem;
using namespace test;

// Waits until the process sits in a read of standard input: the wait for
// Enter has begun.
void WaitUntilReadingInput(long pid) {
  for (int i = 0; i < 10000; ++i) {
    const WaitingCall call = SyscallWaitingIn(pid);
    if (call.number == SYS_read && call.first == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the run never began to wait";
}

// A run on the log that writes to `out` and waits for Enter from `enter`.
RunOptions WritingTo(const std::string& log, int out, int enter) {
  RunOptions options;
  options.args = {log};
  options.stdin_kind = Stream::kFd;
  options.stdin_fd = enter;
  options.stdout_kind = Stream::kFd;
  options.stdout_fd = out;
  return options;
}

TEST(RunLinux, ReadyReachesAFileOnlyAtExitButAConsoleAtOnce) {
  TempDir dir;
  std::string log = dir.Write("log.txt", kBefore);
  int enter[2];
  ASSERT_EQ(::pipe(enter), 0);
  {
    // Standard output is a file: "Ready!" waits in the buffer during the wait.
    int out = ::open(dir.File("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    RunOptions options = WritingTo(log, out, enter[0]);
    std::string during_wait = "unseen";
    options.during = [&](long pid) {
      WaitUntilReadingInput(pid);
      during_wait = ReadBytes(dir.File("out.txt"));
      ASSERT_EQ(::write(enter[1], "\n", 1), 1);
    };
    RunResult run = RunMscut(options);
    ::close(out);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(during_wait, "");
    EXPECT_EQ(ReadBytes(dir.File("out.txt")), "Ready!\r\n");
  }
  {
    // Standard output is a terminal: "Ready!" is there before Enter.
    WriteBytes(log, kBefore);
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    RunOptions options = WritingTo(log, slave, enter[0]);
    std::string shown;
    options.during = [&](long pid) {
      WaitUntilReadingInput(pid);
      pollfd ready{master, POLLIN, 0};
      while (shown.size() < 8 && ::poll(&ready, 1, 10000) > 0) {
        char buffer[64];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        shown.append(buffer, static_cast<std::size_t>(n));
      }
      ASSERT_EQ(::write(enter[1], "\n", 1), 1);
    };
    RunResult run = RunMscut(options);
    ::close(slave);
    ::close(master);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(shown, "Ready!\r\n");
  }
  ::close(enter[0]);
  ::close(enter[1]);
}

TEST(RunLinux, SymbolicLinks) {
  TempDir dir;
  std::string target = dir.Write("target.txt", kBefore);
  fs::create_symlink("target.txt", dir.File("link.txt"));
  fs::create_symlink("nowhere.txt", dir.File("dangling.txt"));
  fs::create_symlink(".", dir.File("folder"));

  RunOptions options;
  options.args = {dir.File("link.txt")};
  RunResult run = RunMscut(options);
  EXPECT_EQ(run.out, "Ready!\r\n");
  EXPECT_TRUE(fs::is_symlink(dir.File("link.txt")));  // still a link
  EXPECT_EQ(ReadBytes(target), kAfter);               // and its file got the content

  for (const char* name : {"dangling.txt", "folder"}) {
    options.args = {dir.File(name)};
    run = RunMscut(options);
    EXPECT_EQ(run.out, NoFileMessage(dir.File(name)));
    EXPECT_EQ(run.exit_code, 0);
  }
  EXPECT_EQ(dir.Names(),
            (std::vector<std::string>{"dangling.txt", "folder", "link.txt", "target.txt"}));
}

TEST(RunLinux, HardLinksStayOneFile) {
  TempDir dir;
  std::string log = dir.Write("log.txt", kBefore);
  fs::create_hard_link(log, dir.File("other.txt"));
  RunOptions options;
  options.args = {log};
  EXPECT_EQ(RunMscut(options).out, "Ready!\r\n");
  EXPECT_EQ(ReadBytes(dir.File("other.txt")), kAfter);
  EXPECT_EQ(fs::hard_link_count(log), 2u);
}

TEST(RunLinux, PermissionsAndOwnerAreKept) {
  const bool root = ::geteuid() == 0;
  struct Case {
    mode_t mode;
    uid_t owner;  // as root only
    gid_t group;
  };
  const Case cases[] = {
      {0640, kNobody, kNobody},
      {06755, 0, 0},       // set-user-ID and set-group-ID, which a write would clear
      {01644, 0, 0},       // sticky
      {0640, 0, kNobody},  // only the group differs from the new file's
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string log = dir.Write("log.txt", kBefore);
    if (root) {
      ASSERT_EQ(::chown(log.c_str(), c.owner, c.group), 0);
    }
    ::chmod(log.c_str(), c.mode);
    RunOptions options;
    options.args = {log};
    EXPECT_EQ(RunMscut(options).out, "Ready!\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, root ? c.mode : c.mode & 0777) << std::oct << c.mode;
    if (root) {
      EXPECT_EQ(st.st_uid, c.owner) << std::oct << c.mode;
      EXPECT_EQ(st.st_gid, c.group) << std::oct << c.mode;
    }
    EXPECT_EQ(ReadBytes(log), kAfter);
  }
}

// A short read is not the end of input: "abc" typed and sent with Ctrl-D at
// a terminal still leaves the run waiting for its line.
TEST(RunLinux, WaitGoesOnAfterAShortRead) {
  TempDir dir;
  int enter[2];
  ASSERT_EQ(::pipe(enter), 0);
  RunOptions options;
  options.args = {dir.File("absent")};
  options.stdin_kind = Stream::kFd;
  options.stdin_fd = enter[0];
  options.during = [&](long pid) {
    WaitUntilReadingInput(pid);
    ASSERT_EQ(::write(enter[1], "abc", 3), 3);
    // Taken from the pipe, and the run reads again.
    for (int unread = 1; unread != 0;) ASSERT_EQ(::ioctl(enter[0], FIONREAD, &unread), 0);
    WaitUntilReadingInput(pid);
    ASSERT_EQ(::write(enter[1], "\n", 1), 1);
  };
  RunResult run = RunMscut(options);
  ::close(enter[0]);
  ::close(enter[1]);
  EXPECT_EQ(run.exit_code, 0);
}

// Where a new file cannot take the old one's place (its folder is closed to
// the user, or its owner is someone else), the file is written where it
// stands and keeps its owner.
TEST(RunLinux, WritesInPlaceWhereAReplaceCannotKeepTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another owner";
  for (bool closed_folder : {true, false}) {
    TempDir dir;
    fs::create_directory(dir.File("sub"));
    std::string log = dir.Write("sub/log.txt", kBefore);
    ::chmod(log.c_str(), 0666);
    ::chmod(dir.File("sub").c_str(), closed_folder ? 0755 : 0777);
    RunOptions options;
    options.program = PublicCopyOfMscut(dir.Path());
    options.args = {log};
    options.unprivileged = true;
    RunResult run = RunMscut(options);
    EXPECT_EQ(run.out, "Ready!\r\n") << run.err;
    EXPECT_EQ(ReadBytes(log), kAfter);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(NamesIn(dir.File("sub")), std::vector<std::string>{"log.txt"});
  }
}

// A file bound over the log's name is a mount point, which a rename cannot
// replace: it is written where it stands, and the named new file that the
// rename refused is gone.
TEST(RunLinux, FileThatIsAMountPointIsWrittenInPlace) {
  TempDir dir;
  std::string log = dir.Write("log.txt", "unseen ms\n");
  std::string bound = dir.Write("bound.txt", kBefore);
  if (::mount(bound.c_str(), log.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind a file here: " << std::strerror(errno);
  RunOptions options;
  options.args = {log};
  RunResult run = RunMscut(options);
  EXPECT_EQ(run.out, "Ready!\r\n") << run.err;
  EXPECT_EQ(ReadBytes(log), kAfter);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"bound.txt", "log.txt"}));
  ::umount(log.c_str());
  EXPECT_EQ(ReadBytes(bound), kAfter);
}

TEST(RunLinux, MessagesGiveTheFullPathFoldedByItsText) {
  TempDir dir;
  fs::create_directory(dir.File("sub"));
  RunOptions options;
  options.cwd = dir.Path();
  options.args = {"sub/..//./gone/../missing.txt"};
  RunResult run = RunMscut(options);
  // It does not exist, and is named as given.
  EXPECT_EQ(run.out, NoFileMessage("sub/..//./gone/../missing.txt"));

  // A file that exists but cannot be read is named by its full path.
  std::string locked = dir.Write("locked.txt", kBefore);
  ::chmod(locked.c_str(), 0000);
  options.program = PublicCopyOfMscut(dir.Path());
  options.unprivileged = true;
  options.args = {"sub/../locked.txt"};
  run = RunMscut(options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("\r\n" + CannotText("open", locked, "Permission denied") + ".\r\n"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace mscut
