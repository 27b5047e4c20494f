// A run of the real mscut under the test as its debugger: its standard
// input on NUL, its output and error streams in files, and every debug event
// it gives until it ends.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace mscut::test {

struct DebuggedRun {
  bool started = false;
  DWORD exit_code = 0;
  std::string out;  // what it wrote on its standard output
  std::string err;  // what it wrote on its error stream
};

// Runs mscut on `path`. `on_event` sees each event but the process's and the
// libraries' loading, whose file handles are closed here, and says how the
// run goes on from it (DBG_CONTINUE, or DBG_EXCEPTION_NOT_HANDLED to pass an
// exception on); it gets the process's handle too. `flags` are the run's
// creation flags beside the debugger's (CREATE_NO_WINDOW: a console of its
// own).
DebuggedRun RunDebugged(const std::string& path,
                        const std::function<DWORD(HANDLE, const DEBUG_EVENT&)>& on_event,
                        DWORD flags = 0);

}  // namespace mscut::test
