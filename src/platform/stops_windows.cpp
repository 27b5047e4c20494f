// The stops held back on Windows: Ctrl+C and Ctrl+Break are noted and
// answered as handled; closing the console, logging off or shutting down
// waits in the handler (the system gives it a few seconds) until the file
// is whole. Then the process ends as Ctrl+C would have ended it.
#include <windows.h>

#include "platform/stops.h"

namespace mscut::platform {

namespace {

// STATUS_CONTROL_C_EXIT: the status of a console program that Ctrl+C ended.
constexpr UINT kStoppedStatus = 0xC000013AU;

LONG held = 0;
LONG asked = 0;
HANDLE released = nullptr;  // set while no StopsHeld is alive

BOOL WINAPI OnStop(DWORD event) {
  ::InterlockedExchange(&asked, 1);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // The process ends once this returns: it waits for the file to be whole.
  if (released != nullptr) ::WaitForSingleObject(released, INFINITE);
  return FALSE;
}

}  // namespace

StopsHeld::StopsHeld() {
  if (held++ != 0) return;
  if (released == nullptr) released = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (released != nullptr) ::ResetEvent(released);
  ::SetConsoleCtrlHandler(OnStop, TRUE);
}

StopsHeld::~StopsHeld() {
  if (--held != 0) return;
  if (released != nullptr) ::SetEvent(released);
  ::SetConsoleCtrlHandler(OnStop, FALSE);
  if (::InterlockedCompareExchange(&asked, 0, 0) != 0) ::ExitProcess(kStoppedStatus);
}

bool StopsHeld::Asked() { return ::InterlockedCompareExchange(&asked, 0, 0) != 0; }

}  // namespace mscut::platform
