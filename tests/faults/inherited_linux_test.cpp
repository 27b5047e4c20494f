// What a run inherits from whoever starts it: a file-size limit, with
// its signal ignored or at its default, a standard input that does not
// block, an address-space limit and a process limit. The file-size limit is
// a write error that keeps the file; an input with nothing in it yet is
// waited for; a memory limit that one processor's work fits in, and a
// process limit that leaves no threads, still give the whole result.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "support/files.h"
#include "support/process.h"
#include "support/report.h"
#include "support/road_log_linux.h"
#include "support/traced_linux.h"

namespace mscut {
namespace {

using namespace test;

// Lines that keep their size ("<n>ms " and LF become "<n>ms" and CR LF) and
// a last one, with no end, that gains a byte.
std::string GrowingLog() {
  std::string log;
  for (int i = 0; i < 300; ++i) log += std::to_string(i) + "ms \n";
  return log + "endms ";
}

TEST(Inherited, FileSizeLimitBelowTheNewContent) {
  struct Case {
    const char* what;
    bool linked;       // a second hard link: written where it stands
    bool size_signal;  // SIGXFSZ at its default, which ends a run that is not ready for it
  };
  const Case cases[] = {
      {"through a new file, the signal ignored", false, false},
      {"through a new file, the signal at its default", false, true},
      {"in place, the signal ignored", true, false},
      {"in place, the signal at its default", true, true},
  };
  const std::string before = GrowingLog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string log = c.linked ? LinkedLog(dir, before) : dir.Write("log.txt", before);
    const std::vector<std::string> names =
        c.linked ? kLogAndLink : std::vector<std::string>{"log.txt"};
    RunOptions options;
    options.args = {log};
    options.file_size_limit = before.size();  // the old bytes fit, not the new
    options.size_signal = c.size_signal;
    RunResult run = RunMscut(options);
    EXPECT_EQ(run.signal, 0);
    ExpectFailed(run, "EWriteError", "Stream write error.");
    EXPECT_EQ(ReadBytes(log), before);
    EXPECT_EQ(dir.Names(), names);
  }
}

// A file of /proc, or nothing once the process has gone.
std::string ProcText(long pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The process's state: 'R', 'S', 'Z'...; 0 when it has gone.
char State(long pid) {
  const std::string stat = ProcText(pid, "stat");
  const std::size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

// Whether the run sleeps, waiting for its standard input to be readable.
bool WaitsForInput(long pid) {
  if (State(pid) != 'S') return false;
  const WaitingCall call = SyscallWaitingIn(pid);
  const long number = call.number;
  const bool reads = number == SYS_read && call.first == 0;
  return reads || number == SYS_poll || number == SYS_ppoll || number == SYS_select ||
         number == SYS_pselect6 || number == SYS_epoll_wait || number == SYS_epoll_pwait;
}

// Runs mscut with its standard input on a pipe of the test's own (one that
// does not block with `nonblocking`), and once the run sleeps for its input
// calls `at_wait` with its process id, then types Enter. `waited` is false
// when the run ended without waiting.
RunResult RunAnsweringTheWait(RunOptions options, bool nonblocking,
                              const std::function<void(long pid)>& at_wait, bool& waited) {
  int input[2];
  EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
  if (nonblocking) {
    EXPECT_EQ(::fcntl(input[0], F_SETFL, O_NONBLOCK), 0);
  }
  options.stdin_kind = Stream::kFd;
  options.stdin_fd = input[0];
  waited = false;
  options.during = [&](long pid) {
    // Until it sleeps for its input, or has ended without waiting.
    for (char state; (state = State(pid)) != 0 && state != 'Z';) {
      if (WaitsForInput(pid)) {
        waited = true;
        at_wait(pid);
        EXPECT_EQ(::write(input[1], "\n", 1), 1);
        return;
      }
      ::usleep(1000);
    }
  };
  RunResult run = RunMscut(options);
  ::close(input[0]);
  ::close(input[1]);
  return run;
}

// An empty standard input that does not block: the run says Ready! and
// waits until a line comes.
TEST(Inherited, StandardInputThatDoesNotBlock) {
  TempDir dir;
  const std::string log = dir.Write("log.txt", "a 1ms\n");
  RunOptions options;
  options.args = {log};
  bool waited = false;
  RunResult run = RunAnsweringTheWait(
      options, true, [](long) {}, waited);
  EXPECT_TRUE(waited);
  ExpectReady(run);
  EXPECT_EQ(ReadBytes(log), "a\r\n");
}

// A log of at least `size` bytes, with lines that are kept, cut and dropped
// all through it, and what it becomes.
struct Log {
  std::string before;
  std::string after;
};

Log LogOf(std::size_t size) {
  Log log;
  log.before.reserve(size + 64);
  log.after.reserve(size + size / 8);
  for (std::size_t i = 0; log.before.size() < size; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        log.before += n + " took " + std::to_string(i % 997) + "ms ok\n";
        log.after += n + "\r\n";
        break;
      case 1:
        log.before += n + " no timing\n";
        break;
      case 2:
        log.before += std::to_string(i % 991) + "ms\r\n";  // no space: nothing is left
        log.after += "\r\n";
        break;
      default:
        log.before += "x" + n + " ms\n";
        log.after += "x" + n + "\r\n";
    }
  }
  return log;
}

// The test process's processors, which a run inherits; set for one part of
// a test and put back at its end.
class Processors {
 public:
  Processors() { EXPECT_EQ(::sched_getaffinity(0, sizeof all_, &all_), 0); }
  Processors(const Processors&) = delete;
  Processors& operator=(const Processors&) = delete;
  ~Processors() { EXPECT_EQ(::sched_setaffinity(0, sizeof all_, &all_), 0); }

  // From here on, runs may use only the first of them.
  void KeepOne() {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  }

 private:
  cpu_set_t all_;
};

// The most address space that a run on the file took, in bytes, read while
// it waits for Enter after its work.
std::uint64_t PeakAddressSpace(const RunOptions& options) {
  std::uint64_t peak = 0;
  bool waited = false;
  RunResult run = RunAnsweringTheWait(
      options, false,
      [&peak](long pid) {
        std::istringstream status(ProcText(pid, "status"));
        for (std::string line; std::getline(status, line);) {
          if (line.rfind("VmPeak:", 0) == 0) peak = std::stoull(line.substr(7)) * 1024;
        }
      },
      waited);
  ExpectReady(run);
  EXPECT_TRUE(waited);
  EXPECT_NE(peak, 0u);
  return peak;
}

// A folder and a log in it that the user nobody may rewrite.
std::string OpenLog(const TempDir& dir, const std::string& bytes) {
  const std::string log = dir.Write("log.txt", bytes);
  ::chmod(log.c_str(), 0666);
  ::chmod(dir.Path().c_str(), 0777);
  return log;
}

// The memory that the work on a file takes on one processor is enough on
// all of them: the threads that share the work take little of their own,
// and the work is done on fewer when they would take more than there is.
TEST(Inherited, MemoryLimitThatOneProcessorFitsIn) {
  if (kSanitized) {
    GTEST_SKIP() << "a sanitizer maps terabytes of shadow memory at start, so no "
                    "address-space limit can stand for a small memory";
  }
  // Short lines, many of them: the lines' tables take more than the file.
  const Log log = LogOf(std::size_t{100} << 20);
  for (bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "as nobody" : "as root");
    TempDir dir;
    RunOptions options;
    options.args = {OpenLog(dir, log.before)};
    options.program = PublicCopyOfMscut(dir.Path());
    options.unprivileged = unprivileged;
    std::uint64_t peak = 0;
    {
      Processors processors;
      processors.KeepOne();
      peak = PeakAddressSpace(options);
    }
    ASSERT_TRUE(ReadBytes(options.args[0]) == log.after);
    WriteBytes(options.args[0], log.before);
    // A thread's default stack alone (8 MiB on Linux) is more than this.
    options.memory_limit = peak + (std::uint64_t{4} << 20);
    options.input = "\n";
    RunResult run = RunMscut(options);
    ExpectReady(run);
    const std::string after = ReadBytes(options.args[0]);
    EXPECT_TRUE(after == log.after)
        << after.size() << " bytes where " << log.after.size() << " were due, on "
        << platform::UsableProcessors() << " processors, in " << options.memory_limit << " bytes";
  }
}

// The process limit of the user a run runs as, set in this process for the
// runs it starts, and put back at the end.
class ProcessLimit {
 public:
  ProcessLimit() { EXPECT_EQ(::getrlimit(RLIMIT_NPROC, &old_), 0); }
  ProcessLimit(const ProcessLimit&) = delete;
  ProcessLimit& operator=(const ProcessLimit&) = delete;
  ~ProcessLimit() { EXPECT_EQ(::setrlimit(RLIMIT_NPROC, &old_), 0); }

  void Set(rlim_t processes) {
    const struct rlimit limit { processes, old_.rlim_max };
    ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &limit), 0);
  }

 private:
  struct rlimit old_ {};
};

// With no thread to be had, every piece of the work is still done, on the
// run's own thread: each piece holds kept lines.
TEST(Inherited, ProcessLimitThatLeavesNoThreads) {
  if (kSanitized) {
    GTEST_SKIP() << "a sanitizer's checks at the end start a process of their own, which "
                    "the limit refuses";
  }
  // A piece of a MiB or more for each processor, two at least.
  const std::size_t processors = std::max(2u, platform::UsableProcessors());
  const Log log = LogOf((processors + 1) << 20);
  TempDir dir;
  RunOptions options;
  options.args = {OpenLog(dir, log.before)};
  options.program = PublicCopyOfMscut(dir.Path());
  options.unprivileged = true;  // root is above the limit
  options.input = "\n";
  ProcessLimit limit;
  // The run itself is one of nobody's processes, and so is any other that
  // nobody runs now: the lowest limit that lets it start leaves it no
  // threads, or next to none.
  RunResult run;
  for (rlim_t processes = 1; processes < 4096; ++processes) {
    limit.Set(processes);
    run = RunMscut(options);
    if (run.exit_code != 127) break;  // it started
  }
  ExpectReady(run);
  const std::string after = ReadBytes(options.args[0]);
  EXPECT_TRUE(after == log.after) << after.size() << " bytes where " << log.after.size()
                                  << " were due";
}

}  // namespace
}  // namespace mscut
