// Windows handles and file attributes for the tests that provoke failures
// with them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace mscut::test {

std::wstring Wide(const std::string& utf8);

// Closes a handle when it goes out of scope. No handle is nullptr, as a
// closed standard stream is given to a run; INVALID_HANDLE_VALUE, a failed
// open, is closed neither.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle = nullptr) : handle_(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { Reset(); }
  HANDLE Get() const { return handle_; }
  std::intptr_t Value() const { return reinterpret_cast<std::intptr_t>(handle_); }
  void Reset(HANDLE handle = nullptr);

 private:
  HANDLE handle_;
};

// Opens or makes a file; fails the test when that fails. Called as
// test::OpenFile: the system has an OpenFile of its own.
HANDLE OpenFile(const std::string& path, DWORD access, DWORD share, DWORD disposition);

DWORD Attributes(const std::string& path);
void SetAttributes(const std::string& path, DWORD attributes);

// The file's change time, as the system tells it: it moves with every write
// and every change of the file's times, size, attributes or rules.
std::int64_t ChangeTime(const std::string& path);

// True under the code pages that the cases of converted names are written
// for: ANSI 1252 and OEM 437, as under wine in the C.UTF-8 locale.
bool WesternCodePages();

// The name by which a run finds the copy of the old bytes of the file at
// `path` that an earlier run left: its volume's serial number and its index,
// in hexadecimal. In the user's own folder without the dot that hides it
// beside the file.
std::string CopyNameOf(const std::string& path, bool beside = true);

// Under wine, the host's own path of the file or folder at `path`; empty
// elsewhere. Programs of the host act on it outside Windows' rules of
// sharing and attributes.
std::string HostPath(const std::string& path);

// Runs a command line to its end, with no window; its exit status, or -1
// where it cannot be started.
long RunToEnd(const std::string& command_line);

}  // namespace mscut::test
