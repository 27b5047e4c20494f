// The words the Linux tests use of a run held at its system calls (a stop,
// RunOptions::at_syscall): which call a stop is, where a descriptor of the
// run leads, what its memory holds, what a sleeping process waits in, and
// the loop that holds the rewrite at each of its stops in turn.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "support/process.h"

namespace mscut::test {

// The system calls that open a file by name; 64-bit ARM has no plain open.
bool IsOpenByName(long number);

// The path and the flags of a call that opens a file by name, read from the
// run held at it; false for any other call.
bool OpenByName(const SyscallStop& stop, std::string& path, std::uint64_t& flags);

// The system calls that give an entry another name.
bool IsRename(long number);

// A look at a file's size and times.
bool IsLook(long number);

// The path through which the test reaches the run's descriptor `fd`.
std::string DescriptorLink(long pid, std::uint64_t fd);

// Whether the run's descriptor `fd` leads to the file that `file` tells of.
// A failed call's result, taken as a descriptor, leads nowhere.
bool DescriptorLeadsTo(long pid, std::uint64_t fd, const struct stat& file);

// Whether it leads to the file that `path` names now.
bool DescriptorLeadsTo(long pid, std::uint64_t fd, const std::string& path);

// The string at this address in a run held at a stop (such as a system
// call's path argument); empty where none can be read.
std::string StringOfTraced(long pid, std::uint64_t address);

// `size` bytes of the memory of a run held at a stop, from `address`; fewer
// where no more can be read.
std::string BytesOfTraced(long pid, std::uint64_t address, std::size_t size);

// The system call a process sleeps in, as /proc/PID/syscall tells it.
struct WaitingCall {
  long number = -1;         // -1: in none (running, or gone)
  std::uint64_t first = 0;  // its first argument
};
WaitingCall SyscallWaitingIn(long pid);

// Follows a process that asked to be traced and stopped at its start, one
// system call at a time: from the exit of its first open of `file` on
// (nullptr: from its start), every stop goes to `at_stop`, until that
// releases or kills it. Returns then (-1), or when it ends, with its wait
// status.
int FollowStops(long pid, const struct stat* file,
                const std::function<AfterStop(const SyscallStop&)>& at_stop);

// How AtEachStop holds each run.
struct EachStop {
  // At the exit of the system call, once it has done its work, instead of
  // at its entry.
  bool at_exit = false;
  // The first stop whose check fails ends the loop: the ones after it would
  // tell the same.
  bool until_failure = false;
  // Called at every other stop of every run, to look; may be empty.
  std::function<void(const SyscallStop&)> watch = nullptr;
};

// Runs the rewrite of a file again and again with these options (traced
// from the file's open), held each time at another stop after the open: the
// first system call's, then the second's, and so on. `prepare` makes the
// file anew before each run; `act` is called at the stop the run is held
// at, and says how the run goes on from there; `check` is called after each
// such run, with that stop. The first run that ends before its stop has
// done the whole rewrite: it must say Ready!, and the loop ends there, with
// true. A fatal failure, or with `until_failure` any failure, ends it early,
// with false.
bool AtEachStop(const RunOptions& options, const std::function<void()>& prepare,
                const std::function<AfterStop(const SyscallStop&)>& act,
                const std::function<void(const RunResult&, const SyscallStop&)>& check,
                const EachStop& each = {});

}  // namespace mscut::test
