#include "support/handles_windows.h"

#include <gtest/gtest.h>

#include "platform/utf16.h"

namespace mscut::test {

std::wstring Wide(const std::string& utf8) {
  std::u16string wide = platform::Utf8ToUtf16(utf8);
  return std::wstring(wide.begin(), wide.end());
}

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

bool WesternCodePages() { return ::GetACP() == 1252 && ::GetOEMCP() == 437; }

}  // namespace mscut::test
