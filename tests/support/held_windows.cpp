/*
 * Runs mscut under the debugger and stops it at the entry of chosen kernelbase functions, so that
 * a test can look at the call or kill the run there. RunHeldAtCalls writes a breakpoint byte over
 * each function's start once the loader has finished; at a hit it calls at_call, puts the original
 * byte back, lets one instruction run and sets the breakpoint again. IsHandleOn and NameOfHandle
 * tell which file a handle value of the stopped process stands for.
 */
#include "support/held_windows.h"

#include <gtest/gtest.h>

#include "support/debugged_windows.h"
#include "support/handles_windows.h"

namespace mscut::test {

// Sets killed so that RunHeldAtCalls leaves the thread's context alone afterwards and only
// continues events until the process is gone.
void HeldCall::Kill() {
  EXPECT_TRUE(::TerminateProcess(process, kKilled));
  killed = true;
}

HeldRun RunHeldAtCalls(const std::string& path, const std::vector<const char*>& functions,
                       const std::function<void(HeldCall&)>& at_call, const HoldOptions& options) {
  HeldRun run;
  struct Trap {
    const char* function;
    BYTE* at;
    BYTE original = 0;
  };
  std::vector<Trap> traps;
  // The system's own libraries are at the same place in every process.
  const HMODULE kernelbase = ::GetModuleHandleW(L"kernelbase.dll");
  for (const char* function : functions) {
    // Looked up in the test's own process and used in the run's. A function that is not found
    // fails the test and gets no trap.
    auto* at = reinterpret_cast<BYTE*>(::GetProcAddress(kernelbase, function));
    EXPECT_NE(at, nullptr) << function;
    if (at != nullptr) traps.push_back({function, at});
  }
  auto set = [](HANDLE process, const Trap& trap, bool on) {
    const BYTE byte = on ? BYTE{0xCC} : trap.original;
    EXPECT_TRUE(::WriteProcessMemory(process, trap.at, &byte, 1, nullptr));
    ::FlushInstructionCache(process, trap.at, 1);
  };
  bool armed = false;
  bool killed = false;
  const Trap* stepping = nullptr;  // the trap that is off while its call's first step runs
  const DebuggedRun debugged = RunDebugged(
      path,
      [&](HANDLE process, const DEBUG_EVENT& event) -> DWORD {
        if (event.dwDebugEventCode != EXCEPTION_DEBUG_EVENT) {
          if (options.on_event) options.on_event(event);
          return DBG_CONTINUE;
        }
        const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
        const Trap* hit = nullptr;
        for (const Trap& trap : traps) {
          if (record.ExceptionCode == EXCEPTION_BREAKPOINT && record.ExceptionAddress == trap.at)
            hit = &trap;
        }
        // After a kill no trap is served or counted any more; the remaining exceptions are just
        // continued so that the process can end.
        if (killed) return DBG_CONTINUE;
        if (record.ExceptionCode == EXCEPTION_BREAKPOINT && !armed) {
          // The loader's own breakpoint: every library is in by now.
          armed = true;
          for (Trap& trap : traps) {
            // The read stands before && armed, so every original byte is fetched even after one
            // read has failed.
            armed = ::ReadProcessMemory(process, trap.at, &trap.original, 1, nullptr) && armed;
          }
          EXPECT_TRUE(armed);
          for (const Trap& trap : traps) set(process, trap, true);
          return DBG_CONTINUE;
        }
        if (hit != nullptr) {
          ++run.calls;
          OwnedHandle thread(
              ::OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, event.dwThreadId));
          CONTEXT context{};
          context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
          EXPECT_TRUE(::GetThreadContext(thread.Get(), &context));
          // The breakpoint has run, so Rip is one byte past it. It goes back to the function's
          // start, where the original instruction must run whole once its byte is restored.
          context.Rip = reinterpret_cast<DWORD64>(hit->at);
          HeldCall call{hit->function, process, event.dwThreadId, context};
          at_call(call);
          if (call.killed) {
            killed = true;
            return DBG_CONTINUE;
          }
          // On from the call's first instruction, one step, and the trap is
          // set again.
          set(process, *hit, false);
          stepping = hit;
          // The processor's trap flag: it raises a single-step exception after one instruction,
          // and that brings the trap back below.
          context.EFlags |= 0x100;
          EXPECT_TRUE(::SetThreadContext(thread.Get(), &context));
          return DBG_CONTINUE;
        }
        if (record.ExceptionCode == EXCEPTION_SINGLE_STEP && stepping != nullptr) {
          set(process, *stepping, true);
          stepping = nullptr;
          if (options.on_event) options.on_event(event);
          return DBG_CONTINUE;
        }
        if (options.on_event) options.on_event(event);
        // Exceptions other than breakpoints go on to the program's own handlers, as they would
        // without a debugger.
        return record.ExceptionCode == EXCEPTION_BREAKPOINT ? DBG_CONTINUE
                                                            : DBG_EXCEPTION_NOT_HANDLED;
      },
      options.flags);
  run.exit_code = debugged.exit_code;
  run.out = debugged.out;
  run.err = debugged.err;
  return run;
}

namespace {

// The run's handle, as one of the test's own.
OwnedHandle Duplicate(HANDLE process, DWORD64 value) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(process, reinterpret_cast<HANDLE>(value), ::GetCurrentProcess(), &copy, 0,
                         FALSE, DUPLICATE_SAME_ACCESS))
    return OwnedHandle();
  return OwnedHandle(copy);
}

}  // namespace

bool IsHandleOn(HANDLE process, DWORD64 value, const std::string& path) {
  OwnedHandle theirs = Duplicate(process, value);
  if (theirs.Get() == nullptr) return false;
  OwnedHandle ours(test::OpenFile(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  OPEN_EXISTING));
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  // Volume serial number and file index together identify the file, so a hard link to it under
  // another name matches as well.
  return ::GetFileInformationByHandle(theirs.Get(), &a) &&
         ::GetFileInformationByHandle(ours.Get(), &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexLow == b.nFileIndexLow &&
         a.nFileIndexHigh == b.nFileIndexHigh;
}

std::string NameOfHandle(HANDLE process, DWORD64 value) {
  OwnedHandle theirs = Duplicate(process, value);
  if (theirs.Get() == nullptr || ::GetFileType(theirs.Get()) != FILE_TYPE_DISK) return {};
  wchar_t path[32768];
  const DWORD n = ::GetFinalPathNameByHandleW(theirs.Get(), path, 32768, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= 32768) return {};
  std::wstring name(path, n);
  // \\?\C:\a\b.txt becomes b.txt. Without a backslash find_last_of gives npos, and npos + 1 is 0,
  // so the whole name stays.
  name = name.substr(name.find_last_of(L'\\') + 1);
  std::string utf8;
  for (wchar_t c : name) utf8 += static_cast<char>(c < 0x80 ? c : '?');
  return utf8;
}

}  // namespace mscut::test
