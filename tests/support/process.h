// Runs the real mscut binary with its standard streams and limits set up as
// a test needs, and collects what it did.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace mscut::test {

// The executable under test.
std::string MscutPath();

// True when it runs under a sanitizer (AddressSanitizer and
// UndefinedBehaviorSanitizer, or ThreadSanitizer).
inline constexpr bool kSanitized = MSCUT_SANITIZED;

// The user and group nobody: who an unprivileged run runs as, and an owner
// that is neither root nor the test.
inline constexpr unsigned kNobody = 65534;

// One stop of a traced run at a system call: its entry, or its exit.
struct SyscallStop {
  long pid = 0;
  int index = 0;      // which call since the run opened the file: 0, 1, 2, ...
  bool entry = true;  // false: at its exit
  long number = 0;    // the system's number for the call (SYS_* in <sys/syscall.h>)
  std::uint64_t args[6] = {};
  std::int64_t result = 0;  // at the exit: what the call returned, or -errno
};

// How a traced run goes on from a stop.
enum class AfterStop {
  kGoOn,     // to the next stop
  kRelease,  // untraced, to its end
  kKill,     // killed there by SIGKILL
};

enum class Stream {
  kPipe,    // bytes from `input` (standard input) or collected (output, error)
  kClosed,  // not open at all
  kFd,      // an open descriptor or handle the test gives
};

struct RunOptions {
  std::vector<std::string> args;  // after the program's name
  std::string input;              // standard input's bytes when kPipe
  Stream stdin_kind = Stream::kPipe;
  Stream stdout_kind = Stream::kPipe;
  Stream stderr_kind = Stream::kPipe;
  std::intptr_t stdin_fd = -1;
  std::intptr_t stdout_fd = -1;
  // Windows: the whole command line, as the program is to get it; empty:
  // the program's path and each argument, each between double quotes.
  std::string command_line;
  // Windows: the run gets a console of its own, with no window, for all three
  // streams; `input` is typed into it (it must end with '\n', Enter), and the
  // text it shows is collected in `out`.
  bool console = false;
  std::string cwd;      // empty: the test's own
  int cwd_fd = -1;      // Linux: an open folder to start in instead, however deep
  std::string root;     // Linux, as root: the run's root folder (chroot); empty: the test's
  std::string program;  // empty: MscutPath(); with `root`, a path inside it
  // As root: run as the user nobody. Windows: with the test's token, every
  // privilege dropped.
  bool unprivileged = false;
  std::uint64_t file_size_limit = 0;  // RLIMIT_FSIZE, SIGXFSZ ignored; 0: none
  bool size_signal = false;           // with the limit, SIGXFSZ left at its default
  std::uint64_t memory_limit = 0;     // RLIMIT_AS; 0: none
  // Called with the process id once the run has started, before its output
  // is collected: the test can watch the run and then feed its input.
  std::function<void(long pid)> during;
  // Called while the run is held at its first read or mapping of the file at
  // this path, after it has taken the file's size: the test can change the
  // file under it. The run goes on when the call returns. Empty: not held.
  std::string hold_at_read_of;
  std::function<void()> at_read;
  // Linux: called at the entry and at the exit of every system call that the
  // run makes after its first open of the file at this path (the first stop
  // is the entry of the call after that open); what it returns says how the
  // run goes on (support/traced_linux.h tells the calls apart, and holds a
  // rewrite at each of its stops in turn). Empty: not traced.
  std::string trace_from_open_of;
  std::function<AfterStop(const SyscallStop&)> at_syscall;
  // Linux: with at_syscall, every system call from the run's start is
  // passed to it instead (the first stop, index 0, is the entry of its
  // first call), and no file need exist before the run.
  bool trace_from_start = false;
};

struct RunResult {
  int exit_code = -1;  // -1 when it did not exit normally
  int signal = 0;
  std::string out;
  std::string err;
  std::string unread_input;          // what the run left in its input pipe
  std::string console_before_input;  // console runs: its text before any input was typed
};

RunResult RunMscut(const RunOptions& options);

// A plain run with these arguments and standard input.
inline RunResult RunWith(std::vector<std::string> args, std::string input = "") {
  RunOptions options;
  options.args = std::move(args);
  options.input = std::move(input);
  return RunMscut(options);
}

// A plain run on one file, from the folder `cwd` (empty: the test's own).
inline RunResult RunOn(const std::string& path, const std::string& cwd = "") {
  RunOptions options;
  options.args = {path};
  options.cwd = cwd;
  return RunMscut(options);
}

}  // namespace mscut::test
