/*
 * Steps a traced run from one system call stop to the next and lets a test look into it or end it
 * at a chosen one. FollowStops turns the kernel's stops into SyscallStop values and acts on what
 * its callback answers. AtEachStop starts a new run for each stop number and holds it there
 * through such a callback. The helpers before them sort calls by number and read the run's
 * descriptors and memory through /proc, which needs the run to be held still while they look.
 */
#include "support/traced_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "support/report.h"

namespace mscut::test {

namespace {

// The parts of the test's result so far that failed, and that failed
// fatally (an ASSERT).
int FailedParts(bool fatal_only) {
  // There is a current test only while one runs, so this must be called from inside a test.
  const testing::TestResult* result =
      testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i) {
    const testing::TestPartResult& part = result->GetTestPartResult(i);
    failed += fatal_only ? part.fatally_failed() : part.failed();
  }
  return failed;
}

}  // namespace

bool IsOpenByName(long number) {
#ifdef SYS_open
  if (number == SYS_open) return true;
#endif
  return number == SYS_openat || number == SYS_openat2;
}

bool OpenByName(const SyscallStop& stop, std::string& path, std::uint64_t& flags) {
  if (!IsOpenByName(stop.number)) return false;
  int at = 1;  // the path's argument; the flags are in the next
#ifdef SYS_open
  if (stop.number == SYS_open) at = 0;
#endif
  path = StringOfTraced(stop.pid, stop.args[at]);
  flags = stop.args[at + 1];
  if (stop.number == SYS_openat2) {
    // The flags come first in a struct of its own.
    const std::string how = BytesOfTraced(stop.pid, flags, sizeof flags);
    // Until here this held the struct's address; a short read must leave 0, not that address.
    flags = 0;
    if (how.size() == sizeof flags) std::memcpy(&flags, how.data(), sizeof flags);
  }
  return true;
}

bool IsRename(long number) {
#ifdef SYS_rename
  if (number == SYS_rename) return true;
#endif
#ifdef SYS_renameat
  if (number == SYS_renameat) return true;
#endif
  return number == SYS_renameat2;
}

bool IsLook(long number) {
#ifdef SYS_stat
  if (number == SYS_stat || number == SYS_lstat) return true;
#endif
#ifdef SYS_newfstatat
  if (number == SYS_newfstatat) return true;
#endif
  return number == SYS_fstat || number == SYS_statx;
}

std::string DescriptorLink(long pid, std::uint64_t fd) {
  return "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
}

bool DescriptorLeadsTo(long pid, std::uint64_t fd, const struct stat& file) {
  struct stat st {};
  // A failed call's result of -2 arrives as 18446744073709551614, past INT_MAX, and is turned away
  // before any lookup. Device and inode are compared, not names, so a file renamed since its open
  // still matches.
  return fd <= INT_MAX && ::stat(DescriptorLink(pid, fd).c_str(), &st) == 0 &&
         st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

bool DescriptorLeadsTo(long pid, std::uint64_t fd, const std::string& path) {
  struct stat file {};
  return ::stat(path.c_str(), &file) == 0 && DescriptorLeadsTo(pid, fd, file);
}

std::string StringOfTraced(long pid, std::uint64_t address) {
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  std::string text;
  char buffer[256];
  // Reads go on in pieces until a NUL: a 300-byte path gives 256 bytes, then 44 from the next
  // piece. Memory that ends before a NUL gives what was read so far. Addresses past INT64_MAX do
  // not fit off_t.
  for (ssize_t n; mem >= 0 && address <= static_cast<std::uint64_t>(INT64_MAX) &&
                  (n = ::pread(mem, buffer, sizeof buffer, static_cast<off_t>(address))) > 0;) {
    const std::size_t got = static_cast<std::size_t>(n);
    const std::size_t length = ::strnlen(buffer, got);
    text.append(buffer, length);
    if (length < got) break;
    address += got;
  }
  if (mem >= 0) ::close(mem);
  return text;
}

std::string BytesOfTraced(long pid, std::uint64_t address, std::size_t size) {
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  std::string bytes(size, '\0');
  const ssize_t n = mem < 0 || address > static_cast<std::uint64_t>(INT64_MAX)
                        ? -1
                        : ::pread(mem, bytes.data(), size, static_cast<off_t>(address));
  if (mem >= 0) ::close(mem);
  bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return bytes;
}

WaitingCall SyscallWaitingIn(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // "running", or the call's number and its arguments in hex.
  std::istringstream words(text);
  WaitingCall call;
  std::string first;
  // A failed extraction sets the number to 0, itself a valid call number, so a fresh value with -1
  // is returned instead.
  if (!(words >> call.number >> first)) return {};
  call.first = std::stoull(first, nullptr, 16);
  return call;
}

int FollowStops(long pid, const struct stat* file,
                const std::function<AfterStop(const SyscallStop&)>& at_stop) {
  const pid_t traced = static_cast<pid_t>(pid);
  int status = 0;
  // Options can be set only on a stopped process, so its first stop is collected before them.
  if (::waitpid(traced, &status, 0) != traced || !WIFSTOPPED(status))
    throw std::runtime_error("the run did not stop at its start");
  ::ptrace(PTRACE_SETOPTIONS, traced, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int deliver = 0;
  bool opened = file == nullptr;
  SyscallStop stop;
  stop.pid = pid;
  // Entries count up from here, so the first one reported has index 0.
  stop.index = -1;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, traced, nullptr, deliver) != 0)
      throw std::runtime_error("cannot follow the run");
    if (::waitpid(traced, &status, 0) != traced) throw std::runtime_error("lost the run");
    if (!WIFSTOPPED(status)) return status;  // it ended, and is collected here
    deliver = 0;
    // TRACESYSGOOD adds 0x80 to the signal of system call stops; any other stop is a signal's,
    // handed on at the next resume so that the run still receives it.
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, traced, sizeof info, &info) <= 0)
      throw std::runtime_error("cannot see the run's system call");
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      // The exit stop tells only the result, so number and arguments stay in `stop` from the
      // entry, and both stops of a call share one index.
      stop.entry = true;
      stop.number = static_cast<long>(info.entry.nr);
      std::copy(std::begin(info.entry.args), std::end(info.entry.args), stop.args);
      stop.result = 0;
      if (opened) ++stop.index;
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
      stop.entry = false;
      stop.result = info.exit.rval;
      if (!opened) {
        // The open that matches is not reported itself; the next call's entry is the first stop
        // passed on.
        opened = IsOpenByName(stop.number) && stop.result >= 0 &&
                 DescriptorLeadsTo(pid, static_cast<std::uint64_t>(stop.result), *file);
        continue;
      }
    } else {
      continue;
    }
    if (!opened) continue;
    switch (at_stop(stop)) {
      case AfterStop::kGoOn:
        break;
      case AfterStop::kRelease:
        ::ptrace(PTRACE_DETACH, traced, nullptr, 0);
        // The process is not waited for here, nor after the kill below; its end is still to be
        // collected.
        return -1;
      case AfterStop::kKill:
        ::kill(traced, SIGKILL);
        return -1;
    }
  }
}

bool AtEachStop(const RunOptions& options, const std::function<void()>& prepare,
                const std::function<AfterStop(const SyscallStop&)>& act,
                const std::function<void(const RunResult&, const SyscallStop&)>& check,
                const EachStop& each) {
  // Failures from before this call are counted first, so that only new ones end the loop.
  const int failed = FailedParts(false), fatal = FailedParts(true);
  auto ended = [&] {
    return FailedParts(true) != fatal || (each.until_failure && FailedParts(false) != failed);
  };
  for (int k = 0;; ++k) {
    prepare();
    // A failed ASSERT in `prepare` returns only from `prepare`, so it has to be looked for here.
    if (ended()) return false;
    std::optional<SyscallStop> held;
    RunOptions held_at_k = options;
    held_at_k.at_syscall = [&](const SyscallStop& stop) {
      // Entry and exit share an index, so the kind of stop is compared too. The stop is copied
      // because FollowStops reuses its object for the next one.
      if (!held && stop.index == k && stop.entry != each.at_exit) {
        held = stop;
        return act(stop);
      }
      if (each.watch) each.watch(stop);
      return AfterStop::kGoOn;
    };
    const RunResult run = RunMscut(held_at_k);
    // With three calls after the open and holds at entry, k of 0, 1 and 2 each hold a run, and the
    // fourth run, k = 3, ends unheld.
    if (!held) {
      ExpectTracedReady(run);
      return true;
    }
    SCOPED_TRACE("held at the " + std::string(each.at_exit ? "exit" : "entry") + " of stop " +
                 std::to_string(k) + ", system call " + std::to_string(held->number));
    check(run, *held);
    if (ended()) return false;
  }
}

}  // namespace mscut::test
