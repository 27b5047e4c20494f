#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "support/process.h"
#include "support/traced_linux.h"

namespace mscut::test {

namespace {

void MustPipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// Drains both output pipes at once, so that neither can fill and stall the run.
void DrainOutput(int out_fd, int err_fd, std::string& out, std::string& err) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = (out_fd >= 0) + (err_fd >= 0);
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// Holds the run at its first read of the file, of whatever kind, or once it
// has mapped it, so that a change then lands in pages the run holds.
int HoldAtRead(pid_t pid, const struct stat& file, const std::function<void()>& at_read) {
  return FollowStops(pid, &file, [&](const SyscallStop& stop) {
    const bool reads = stop.number == SYS_read || stop.number == SYS_pread64 ||
                       stop.number == SYS_readv || stop.number == SYS_preadv ||
                       stop.number == SYS_preadv2;
    const bool read = stop.entry && reads && DescriptorLeadsTo(pid, stop.args[0], file);
    const bool mapped = !stop.entry && stop.number == SYS_mmap && stop.result >= 0 &&
                        DescriptorLeadsTo(pid, stop.args[4], file);
    if (!read && !mapped) return AfterStop::kGoOn;
    at_read();
    return AfterStop::kRelease;
  });
}

// The run's three standard streams, as pipe ends: -1 where a stream is no pipe.
struct Pipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
};

// The pipes the run's streams take. The whole input is in its pipe before
// the run starts, so that each read of the run sees as much as a block can
// take.
Pipes MakePipes(const RunOptions& options) {
  Pipes pipes;
  if (options.stdin_kind == Stream::kPipe) {
    MustPipe(pipes.in);
    if (options.input.size() > 65536) throw std::runtime_error("input too large for a pipe");
    if (!options.input.empty() &&
        ::write(pipes.in[1], options.input.data(), options.input.size()) !=
            static_cast<ssize_t>(options.input.size())) {
      throw std::runtime_error("cannot fill the input pipe");
    }
    ::close(pipes.in[1]);
    pipes.in[1] = -1;
  }
  if (options.stdout_kind == Stream::kPipe) MustPipe(pipes.out);
  if (options.stderr_kind == Stream::kPipe) MustPipe(pipes.err);
  return pipes;
}

// The words the run is started with. A build for another processor runs
// mscut under that build's emulator.
std::vector<std::string> CommandWords(const RunOptions& options) {
  std::vector<std::string> words{options.program.empty() ? MscutPath() : options.program};
  if (std::strlen(MSCUT_EMULATOR) != 0) words.insert(words.begin(), MSCUT_EMULATOR);
  words.insert(words.end(), options.args.begin(), options.args.end());
  return words;
}

// Puts one standard stream of the child in place: closed, a pipe's end, or
// the descriptor the test gives.
void PlaceStream(Stream kind, int pipe_end, std::intptr_t given, int fd) {
  if (kind == Stream::kClosed) {
    ::close(fd);
  } else {
    const int from = kind == Stream::kPipe ? pipe_end : static_cast<int>(given);
    if (::dup2(from, fd) < 0) ::_exit(126);
  }
}

// The child's side: its streams, root, folder, limits and user as the test
// asks, then the exec. System calls only, nothing that allocates: the test
// may have other threads, whose locks the child holds copies of. Exits 126
// where a step fails, 127 where the exec does.
[[noreturn]] void StartChild(const RunOptions& options, const Pipes& pipes, bool traced,
                             char* const argv[]) {
  PlaceStream(options.stdin_kind, pipes.in[0], options.stdin_fd, 0);
  PlaceStream(options.stdout_kind, pipes.out[1], options.stdout_fd, 1);
  PlaceStream(options.stderr_kind, pipes.err[1], -1, 2);
  if (!options.root.empty() && (::chroot(options.root.c_str()) != 0 || ::chdir("/") != 0))
    ::_exit(126);
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
  if (options.cwd_fd >= 0 && ::fchdir(options.cwd_fd) != 0) ::_exit(126);
  if (options.file_size_limit != 0) {
    ::signal(SIGXFSZ, options.size_signal ? SIG_DFL : SIG_IGN);
    struct rlimit limit {
      options.file_size_limit, options.file_size_limit
    };
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
  }
  if (options.memory_limit != 0) {
    struct rlimit limit {
      options.memory_limit, options.memory_limit
    };
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
  }
  if (options.unprivileged && ::geteuid() == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
      ::_exit(126);
  }
  if (traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
  ::execv(argv[0], argv);
  ::_exit(127);
}

// Follows a traced run as the test asks, from its start. Returns -1 where
// the run goes on untraced (released or killed, or never traced), or its
// wait status where it ended under the tracer.
int Trace(pid_t pid, const RunOptions& options, const struct stat& file) {
  if (!options.hold_at_read_of.empty()) return HoldAtRead(pid, file, options.at_read);
  if (!options.trace_from_open_of.empty() || options.trace_from_start)
    return FollowStops(pid, options.trace_from_start ? nullptr : &file, options.at_syscall);
  return -1;
}

// Collects the run: its output and error, its end (unless `status` holds it
// already, -1 where not) and what it left of its input.
RunResult CollectRun(pid_t pid, int status, const Pipes& pipes) {
  RunResult result;
  DrainOutput(pipes.out[0], pipes.err[0], result.out, result.err);
  while (status == -1 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (pipes.in[0] >= 0) {
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipes.in[0], buffer, sizeof buffer)) > 0;)
      result.unread_input.append(buffer, static_cast<std::size_t>(n));
    ::close(pipes.in[0]);
  }
  return result;
}

}  // namespace

std::string MscutPath() { return MSCUT_BINARY; }

RunResult RunMscut(const RunOptions& options) {
  Pipes pipes = MakePipes(options);
  std::vector<std::string> words = CommandWords(options);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // The file's identity, taken before the run, tells its descriptors apart.
  const std::string& followed =
      options.hold_at_read_of.empty() ? options.trace_from_open_of : options.hold_at_read_of;
  const bool traced = !followed.empty() || options.trace_from_start;
  struct stat file {};
  if (!followed.empty() && ::stat(followed.c_str(), &file) != 0)
    throw std::runtime_error("no file to trace at " + followed);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) StartChild(options, pipes, traced, argv.data());

  if (pipes.out[1] >= 0) ::close(pipes.out[1]);
  if (pipes.err[1] >= 0) ::close(pipes.err[1]);
  const int status = Trace(pid, options, file);
  if (options.during) options.during(pid);
  return CollectRun(pid, status, pipes);
}

}  // namespace mscut::test
