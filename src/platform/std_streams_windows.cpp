// The standard streams on Windows.
#include "platform/std_streams.h"
#include "platform/windows_support.h"

namespace mscut::platform {

namespace {

// A console has taken no more than this in one write on older systems.
constexpr DWORD kMaxConsoleWrite = 16384;

// A standard handle as it was when the run started. A handle that was no
// open handle then is never used: its number may later be given to a file
// that the run opens, and a message meant for the console would land in it.
struct StdHandle {
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD type = FILE_TYPE_UNKNOWN;
};

StdHandle g_std[3];

const StdHandle& Std(StdStream stream) { return g_std[static_cast<int>(stream)]; }

}  // namespace

void TakeStandardStreams() {
  const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    g_std[i] = {};
    HANDLE handle = ::GetStdHandle(ids[i]);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) continue;
    DWORD type = ::GetFileType(handle);
    if (type != FILE_TYPE_UNKNOWN) g_std[i] = {handle, type};
  }
}

bool StdStreamOpen(StdStream stream) { return Std(stream).type != FILE_TYPE_UNKNOWN; }

bool StdStreamIsConsole(StdStream stream) { return Std(stream).type == FILE_TYPE_CHAR; }

SysError WriteStd(StdStream stream, const char* data, std::size_t size) {
  const StdHandle& std_handle = Std(stream);
  if (std_handle.type == FILE_TYPE_UNKNOWN) return ERROR_INVALID_HANDLE;
  // Raw bytes: no C runtime stands between the run and the handle.
  return WriteAll(std_handle.handle, data, size,
                  std_handle.type == FILE_TYPE_CHAR ? kMaxConsoleWrite : kMaxTransfer);
}

SysError ReadStdInput(char* buffer, std::size_t n, std::size_t& got) {
  const StdHandle& input = Std(StdStream::kInput);
  got = 0;
  if (input.type == FILE_TYPE_UNKNOWN) return ERROR_INVALID_HANDLE;
  DWORD done = 0;
  if (!::ReadFile(input.handle, buffer, static_cast<DWORD>(std::min<std::size_t>(n, kMaxTransfer)),
                  &done, nullptr)) {
    SysError error = LastError();
    // The writing end of a pipe was closed: the input is over.
    return error == ERROR_BROKEN_PIPE ? 0 : error;
  }
  got = done;
  return 0;
}

std::string ToConsoleCodePage(std::string_view text) {
  std::string oem(text);
  if (!oem.empty()) ::CharToOemBuffA(oem.data(), oem.data(), static_cast<DWORD>(oem.size()));
  return oem;
}

// The system's error numbers are the report's own.
IoCode ToIoCode(SysError error) { return {error, true}; }

}  // namespace mscut::platform
