// A file that another process truncates or writes to while mscut holds its
// bytes mapped: the run must end with a read error and leave the file as the
// other process made it, never crash, and never write back stale lines.
// The run is stopped under ptrace right after it mapped the file.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "support/files.h"
#include "support/process.h"

namespace mscut {
namespace {

using test::ReadBytes;
using test::TempDir;

struct Outcome {
  int exit_code = -1;
  int signal = 0;
  std::string err;
  bool mapped = false;  // the run was caught mapping the file
};

// Runs mscut on the file; once the mapping of its `size` bytes returns,
// `meanwhile` acts on the file, and the run goes on untraced.
Outcome RunChangingMappedFile(const std::string& path, std::size_t size,
                              const std::function<void()>& meanwhile) {
  int err[2];
  if (::pipe(err) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err[1], 2);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    std::string program = test::MscutPath();
    char* argv[] = {program.data(), const_cast<char*>(path.c_str()), nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(err[1]);
  Outcome outcome;
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool in_map = false;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
    if (::waitpid(pid, &status, 0) < 0 || !WIFSTOPPED(status)) break;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
    __ptrace_syscall_info info{};
    ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info);
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      in_map = info.entry.nr == SYS_mmap && info.entry.args[1] == size &&
               static_cast<int>(info.entry.args[4]) >= 0;
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && in_map) {
      outcome.mapped = true;
      meanwhile();
      ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
      ::waitpid(pid, &status, 0);
      break;
    }
  }
  char buffer[4096];
  for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;)
    outcome.err.append(buffer, static_cast<std::size_t>(n));
  ::close(err[0]);
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

TEST(FileChange, WhileMappedEndsInAReadErrorAndLeavesTheOtherWriter) {
  std::string big;
  while (big.size() < (1 << 20)) big += "line with 5ms and more\nanother line\r\n";
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
    std::function<std::string()> left;  // what the file holds afterwards
  };
  const std::string rewritten = std::string(big.size(), 'x');
  const Case cases[] = {
      {"truncated", [](const std::string& path) { ::truncate(path.c_str(), 100); },
       [&] { return big.substr(0, 100); }},
      {"emptied", [](const std::string& path) { ::truncate(path.c_str(), 0); },
       [] { return std::string(); }},
      {"overwritten", [&](const std::string& path) { test::WriteBytes(path, rewritten); },
       [&] { return rewritten; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.Write("log.txt", big);
    Outcome run = RunChangingMappedFile(path, big.size(), [&] { c.change(path); });
    ASSERT_TRUE(run.mapped) << c.what;
    EXPECT_EQ(run.signal, 0) << c.what;
    EXPECT_EQ(run.exit_code, 1) << c.what;
    EXPECT_TRUE(std::regex_match(
        run.err, std::regex("Exception EReadError in module mscut at [0-9A-F]{8}\\.\r\n"
                            "Stream read error\\.\r\n\r\n")))
        << c.what << ": " << run.err;
    EXPECT_EQ(ReadBytes(path), c.left()) << c.what;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"log.txt"}) << c.what;
  }
}

}  // namespace
}  // namespace mscut

namespace mscut {
namespace {

// Removed while mscut held it: the lines read are still the file's, and the
// file is made anew with them.
TEST(FileChange, RemovedWhileMappedIsMadeAnew) {
  TempDir dir;
  std::string path = dir.Write("log.txt", "keep 1ms\ndrop\n");
  Outcome run = RunChangingMappedFile(path, 14, [&] { ::unlink(path.c_str()); });
  ASSERT_TRUE(run.mapped);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ReadBytes(path), "keep\r\n");
}

}  // namespace
}  // namespace mscut
