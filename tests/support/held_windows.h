// A run of the real mscut under the test as its debugger, held at each entry
// into some of the system's own functions, where the test may act on the
// world, change the call's arguments, or end the run.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace mscut::test {

// The exit status of a run that a held call ended by TerminateProcess.
inline constexpr DWORD kKilled = 9;

// One entry into a held function, while the run's thread is held there.
struct HeldCall {
  const char* function;  // which of the held functions
  HANDLE process;
  DWORD thread_id;  // the run's thread at the call
  // Its registers, which the test may change (on x64 the first four
  // arguments are in Rcx, Rdx, R8 and R9).
  CONTEXT& registers;
  // Ends the run here at once, as a kill does: nothing of the call or of
  // what follows it runs.
  void Kill();
  bool killed = false;
};

struct HeldRun {
  int calls = 0;  // how often a held function was reached
  DWORD exit_code = 0;
  std::string out;
  std::string err;
};

struct HoldOptions {
  // CREATE_NO_WINDOW gives the run a console of its own, which the test
  // may attach to.
  DWORD flags = 0;
  // Each of the run's debug events but the held calls' entries (a thread's
  // start and end, an exception, the first step of a held call's thread
  // on from it), before the run goes on from it.
  std::function<void(const DEBUG_EVENT&)> on_event;
};

// Runs mscut on the file at `path` and calls `at_call` at every entry into
// each of the system's `functions` (kernelbase.dll's), with the run held
// there. The run then goes on from the call's first instruction, as if it
// had never been held.
HeldRun RunHeldAtCalls(const std::string& path, const std::vector<const char*>& functions,
                       const std::function<void(HeldCall&)>& at_call,
                       const HoldOptions& options = {});

// True when a handle of the run's process is open on the file at `path`.
bool IsHandleOn(HANDLE process, DWORD64 value, const std::string& path);

// The name (without its folder) of the file that a handle of the run's
// process is open on; empty where it is no file's.
std::string NameOfHandle(HANDLE process, DWORD64 value);

}  // namespace mscut::test
