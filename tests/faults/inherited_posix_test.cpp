// What a run inherits from whoever starts it: a file-size limit, with
// its signal ignored or at its default, and a standard input that does not
// block. The limit is a write error that keeps the file; an input with
// nothing in it yet is waited for.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/report.h"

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
    const std::string log = dir.Write("log.txt", before);
    std::vector<std::string> names{"log.txt"};
    if (c.linked) {
      ASSERT_EQ(::link(log.c_str(), dir.File("log-link.txt").c_str()), 0);
      names.insert(names.begin(), "log-link.txt");
    }
    RunOptions options;
    options.args = {log};
    options.file_size_limit = before.size();  // the old bytes fit, not the new
    options.size_signal = c.size_signal;
    RunResult run = RunMscut(options);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Masked(run.err), Report("EWriteError", "Stream write error."));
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
  std::istringstream call(ProcText(pid, "syscall"));
  long number = -1;
  std::string first;
  call >> number >> first;
  const bool reads = number == SYS_read && first == "0x0";
  return reads || number == SYS_poll || number == SYS_ppoll || number == SYS_select ||
         number == SYS_pselect6 || number == SYS_epoll_wait || number == SYS_epoll_pwait;
}

// An empty standard input that does not block: the run says Ready! and
// waits until a line comes.
TEST(Inherited, StandardInputThatDoesNotBlock) {
  TempDir dir;
  const std::string log = dir.Write("log.txt", "a 1ms\n");
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(input[0], F_SETFL, O_NONBLOCK), 0);
  RunOptions options;
  options.args = {log};
  options.stdin_kind = Stream::kFd;
  options.stdin_fd = input[0];
  bool waited = false;
  options.during = [&](long pid) {
    // Until it sleeps for its input, or has ended without waiting.
    for (char state; (state = State(pid)) != 0 && state != 'Z';) {
      if (WaitsForInput(pid)) {
        waited = true;
        EXPECT_EQ(::write(input[1], "\n", 1), 1);
        return;
      }
      ::usleep(1000);
    }
  };
  RunResult run = RunMscut(options);
  ::close(input[0]);
  ::close(input[1]);
  EXPECT_TRUE(waited);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Ready!\r\n");
  EXPECT_EQ(Masked(run.err), "");
  EXPECT_EQ(ReadBytes(log), "a\r\n");
}

}  // namespace
}  // namespace mscut
