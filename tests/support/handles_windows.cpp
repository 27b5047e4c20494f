/*
 * Wraps the Win32 calls that tests use to hold files open, set attributes, read file identities
 * and run commands. Paths come in as UTF-8 and go through Wide to the wide-character calls.
 * OpenFile hands a raw handle to its caller, who must close it; ChangeTime and CopyNameOf do so
 * through OwnedHandle. A failed open marks the test as failed, but the code runs on with the
 * invalid handle.
 */
#include "support/handles_windows.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/utf16.h"

namespace mscut::test {

std::wstring Wide(const std::string& utf8) {
  std::u16string wide = platform::Utf8ToUtf16(utf8);
  return std::wstring(wide.begin(), wide.end());
}

// Closes what it held before taking the new handle, and the destructor comes here with nullptr, so
// the object owns one handle at a time.
void OwnedHandle::Reset(HANDLE handle) {
  if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) ::CloseHandle(handle_);
  handle_ = handle;
}

HANDLE OpenFile(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
  HANDLE file = ::CreateFileW(Wide(path).c_str(), access, share, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE) << path << ": error " << ::GetLastError();
  return file;
}

DWORD Attributes(const std::string& path) { return ::GetFileAttributesW(Wide(path).c_str()); }

void SetAttributes(const std::string& path, DWORD attributes) {
  EXPECT_TRUE(::SetFileAttributesW(Wide(path).c_str(), attributes))
      << path << ": error " << ::GetLastError();
}

std::int64_t ChangeTime(const std::string& path) {
  // Asks for attributes alone and shares everything, so as not to collide with handles already
  // open on the file.
  OwnedHandle file(OpenFile(path, FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING));
  FILE_BASIC_INFO basic{};
  EXPECT_TRUE(::GetFileInformationByHandleEx(file.Get(), FileBasicInfo, &basic, sizeof basic));
  return basic.ChangeTime.QuadPart;
}

bool WesternCodePages() { return ::GetACP() == 1252 && ::GetOEMCP() == 437; }

std::string CopyNameOf(const std::string& path, bool beside) {
  OwnedHandle file(
      OpenFile(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING));
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_TRUE(::GetFileInformationByHandle(file.Get(), &info));
  char name[64];
  // Volume 1a2b with index high 1 and low 20, all hexadecimal, gives .mscut-old-1a2b-100000020, or
  // old-1a2b-100000020 when beside is false.
  std::snprintf(name, sizeof name, "%sold-%lx-%llx", beside ? ".mscut-" : "",
                static_cast<unsigned long>(info.dwVolumeSerialNumber),
                (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
  return name;
}

std::string HostPath(const std::string& path) {
  using UnixName = char*(__cdecl*)(const wchar_t*);
  // This export is wine's own, so a null address means that there is no host path to give.
  const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return {};
  char* name = unix_name(Wide(path).c_str());
  if (name == nullptr) return {};
  std::string host = name;
  ::HeapFree(::GetProcessHeap(), 0, name);
  return host;
}

long RunToEnd(const std::string& command_line) {
  // CreateProcessW may write into the command line it is given, so it gets a buffer of its own.
  std::wstring command = Wide(command_line);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process))
    return -1;
  OwnedHandle process_handle(process.hProcess), thread_handle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.hProcess, &code);
  return static_cast<long>(code);
}

}  // namespace mscut::test
