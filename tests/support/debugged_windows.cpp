/*
 * Runs the program on one path as its debugger and collects its exit code and output. The output
 * goes to files in a temporary folder, which are read back only after the debug loop has ended.
 * Each debug event is handed to the caller's callback, whose return value decides how the event is
 * continued. When the streams or the process cannot be opened, a test failure is recorded and the
 * result comes back with started not set.
 */
#include "support/debugged_windows.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/handles_windows.h"
#include "support/process.h"

namespace mscut::test {

DebuggedRun RunDebugged(const std::string& path,
                        const std::function<DWORD(HANDLE, const DEBUG_EVENT&)>& on_event,
                        DWORD flags) {
  DebuggedRun run;
  TempDir streams;
  const std::string out_path = streams.File("out.txt");
  const std::string err_path = streams.File("err.txt");
  // The child can use these handles as its standard streams only if they are inheritable, and
  // CreateProcessW is told to inherit them.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  OwnedHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                nullptr));
  OwnedHandle out(::CreateFileW(Wide(out_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                CREATE_ALWAYS, 0, nullptr));
  OwnedHandle err(::CreateFileW(Wide(err_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                CREATE_ALWAYS, 0, nullptr));
  if (nul.Get() == INVALID_HANDLE_VALUE || out.Get() == INVALID_HANDLE_VALUE ||
      err.Get() == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot open the run's streams";
    return run;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul.Get();
  startup.hStdOutput = out.Get();
  startup.hStdError = err.Get();
  // Quotes keep a path with blanks as one argument. The string is a named variable because
  // CreateProcessW may write into the command line buffer.
  std::wstring command = Wide("\"" + MscutPath() + "\" \"" + path + "\"");
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(Wide(MscutPath()).c_str(), command.data(), nullptr, nullptr, TRUE,
                        DEBUG_ONLY_THIS_PROCESS | flags, nullptr, nullptr, &startup, &process)) {
    ADD_FAILURE() << "cannot start " << MscutPath();
    return run;
  }
  run.started = true;
  OwnedHandle process_handle(process.hProcess), thread_handle(process.hThread);
  // Only the run holds its output streams now, so that they can be read at
  // the end.
  out.Reset();
  err.Reset();
  for (bool running = true; running;) {
    DEBUG_EVENT event{};
    if (!::WaitForDebugEvent(&event, INFINITE)) {
      ADD_FAILURE() << "the run's debug events stopped";
      break;
    }
    // The callback runs before the file handles below are closed, so it may still use the event's
    // hFile.
    DWORD reply = on_event(process.hProcess, event);
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        // The debugger owns the file handle that comes with this event and with each DLL load;
        // left open, they would pile up in the test process.
        if (event.u.CreateProcessInfo.hFile != nullptr)
          ::CloseHandle(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile != nullptr) ::CloseHandle(event.u.LoadDll.hFile);
        break;
      // The exit event still has to be continued for the process to finish, so the loop stops only
      // after the call below.
      case EXIT_PROCESS_DEBUG_EVENT:
        running = false;
        break;
    }
    ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, reply);
  }
  ::GetExitCodeProcess(process.hProcess, &run.exit_code);
  run.out = ReadBytes(out_path);
  run.err = ReadBytes(err_path);
  return run;
}

}  // namespace mscut::test
