// The process on Windows.
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/std_streams.h"
#include "platform/windows_support.h"

namespace mscut::platform {

namespace {

// The code of the exception that shows an error to an attached debugger.
constexpr DWORD kErrorExceptionCode = 0xE04D5343;

std::vector<std::string> g_arguments;

std::size_t LastSeparator(std::wstring_view path) { return path.find_last_of(L"\\/"); }

// Takes an error offered to an attached debugger back once the debugger has
// seen it and passed it on.
LONG CALLBACK TakeBackError(EXCEPTION_POINTERS* pointers) {
  return pointers->ExceptionRecord->ExceptionCode == kErrorExceptionCode
             ? EXCEPTION_CONTINUE_EXECUTION
             : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void Startup(int, char**) {
  // No dialog box ever: not for a disk that is missing from its drive, not
  // for a crash. A user who dropped a file on the program gets the report.
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  TakeStandardStreams();
  // The C runtime's words follow other rules; the line is split here.
  const wchar_t* line = ::GetCommandLineW();
  const std::wstring_view view = line != nullptr ? line : L"";
  g_arguments.clear();
  for (const std::u16string& word : CommandLineArguments(std::u16string(view.begin(), view.end())))
    g_arguments.push_back(Utf16ToUtf8(word));
}

std::vector<std::string> Arguments() { return g_arguments; }

std::string ProgramName() {
  std::wstring path = GrowingBuffer([](wchar_t* buffer, DWORD size) {
    return ::GetModuleFileNameW(nullptr, buffer, size);  // all of the size: cut short
  });
  std::size_t separator = LastSeparator(path);
  return ToAnsi(separator == std::wstring::npos ? path : path.substr(separator + 1));
}

std::uintptr_t ImageOffset(const void* address) {
  return reinterpret_cast<std::uintptr_t>(address) -
         reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
}

void OfferUnhandledError(const void* where) {
  // Without a debugger the system's handling of unhandled errors has no one
  // to give the error to but a crash dialog, an error report or a debugger
  // started for the occasion, each of which leaves a user who dropped a file
  // on the program waiting. The report follows at once instead.
  if (!::IsDebuggerPresent()) return;
  EXCEPTION_RECORD record{};
  record.ExceptionCode = kErrorExceptionCode;
  record.ExceptionAddress = const_cast<void*>(where);
  record.NumberParameters = 1;
  record.ExceptionInformation[0] = reinterpret_cast<ULONG_PTR>(where);
  CONTEXT context{};
  ::RtlCaptureContext(&context);
  EXCEPTION_POINTERS pointers{&record, &context};
  if (::UnhandledExceptionFilter(&pointers) != EXCEPTION_CONTINUE_SEARCH) return;
  // The system leaves it to the debugger: raised, the error stops there with
  // its place as the first parameter; passed on, it comes back here and the
  // report is written as without a debugger.
  PVOID handler = ::AddVectoredExceptionHandler(0, TakeBackError);
  ::RaiseException(kErrorExceptionCode, 0, 1, record.ExceptionInformation);
  if (handler != nullptr) ::RemoveVectoredExceptionHandler(handler);
}

}  // namespace mscut::platform
