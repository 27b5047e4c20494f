// A lease that its holder never lets go. The run waits while the system
// breaks it: where the system takes the lease away at its lease-break time,
// the run goes on once it has; where the system would never take it away
// (a lease-break time of 0), the run's own bound ends the wait with the
// open's error, and the file is untouched. The system's setting is the
// machine's own: it is set for the case and put back after it, and runs of
// these cases on one machine take turns at it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/report.h"
#include "support/sample.h"

namespace mscut {
namespace {

namespace fs = std::filesystem;
using namespace test;

constexpr char kLeaseBreakTime[] = "/proc/sys/fs/lease-break-time";

// The system's lease-break time set for as long as this lives, and then put
// back; held alone among the runs of these cases on this machine.
class LeaseBreakTime {
 public:
  explicit LeaseBreakTime(int seconds) {
    const std::string turn =
        (fs::temp_directory_path() / "mscut-test-lease-break-time.lock").string();
    turn_ = ::open(turn.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (turn_ >= 0) ::flock(turn_, LOCK_EX);
    std::ifstream(kLeaseBreakTime) >> old_;
    set_ = !old_.empty() && static_cast<bool>(std::ofstream(kLeaseBreakTime) << seconds);
  }
  LeaseBreakTime(const LeaseBreakTime&) = delete;
  LeaseBreakTime& operator=(const LeaseBreakTime&) = delete;
  ~LeaseBreakTime() {
    if (set_) std::ofstream(kLeaseBreakTime) << old_;
    if (turn_ >= 0) ::close(turn_);
  }

  bool Set() const { return set_; }

 private:
  int turn_ = -1;
  std::string old_;
  bool set_ = false;
};

// A process that holds a lease on `path` and never lets go, until it is
// killed.
class LeaseHolder {
 public:
  LeaseHolder(const std::string& path, int open_flags, int lease) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The system's notice to let go is taken and ignored.
      sigset_t io;
      sigemptyset(&io);
      sigaddset(&io, SIGIO);
      ::sigprocmask(SIG_BLOCK, &io, nullptr);
      const int fd = ::open(path.c_str(), open_flags | O_CLOEXEC);
      const char held = fd >= 0 && ::fcntl(fd, F_SETLEASE, lease) == 0 ? '1' : '0';
      if (::write(ready[1], &held, 1) != 1 || held != '1') ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = '0';
    held_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1 && held == '1';
    ::close(ready[0]);
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;
  ~LeaseHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  bool Held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST(Lease, LeaseNeverLetGoEndsTheWait) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set the system's lease-break time";
  struct Case {
    const char* what;
    int open, lease;
    int break_time;    // the system's, in seconds; 0: it never takes a lease away
    const char* kind;  // the report the run ends in; null: it rewrites the file
    const char* verb;
  };
  // A read lease is broken by the open for writing, a write lease already by
  // the open for reading.
  const Case cases[] = {
      {"a read lease, never taken away", O_RDONLY, F_RDLCK, 0, "EFCreateError", "create"},
      {"a write lease, never taken away", O_RDWR, F_WRLCK, 0, "EFOpenError", "open"},
      {"a read lease, taken away by the system", O_RDONLY, F_RDLCK, 1, nullptr, nullptr},
      {"a write lease, taken away by the system", O_RDWR, F_WRLCK, 1, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LeaseBreakTime break_time(c.break_time);
    if (!break_time.Set()) GTEST_SKIP() << "the system's lease-break time cannot be set here";
    TempDir dir;
    const std::string path = dir.Write("log.txt", kBefore);
    RunResult run;
    {
      LeaseHolder holder(path, c.open, c.lease);
      if (!holder.Held()) GTEST_SKIP() << "no lease to be had on this file system";
      run = RunOn(path);
    }  // the file is read once its holder has gone: a write lease holds any open back
    if (c.kind == nullptr) {
      ExpectReady(run);
      EXPECT_EQ(ReadBytes(path), kAfter);
    } else {
      ExpectFailed(run, c.kind, CannotText(c.verb, path, "Resource temporarily unavailable"));
      EXPECT_EQ(ReadBytes(path), kBefore);
    }
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"log.txt"});
  }
}

}  // namespace
}  // namespace mscut
