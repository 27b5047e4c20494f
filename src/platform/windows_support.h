// What the Windows files of the platform layer share (built with mingw-w64,
// tested under wine). Paths are UTF-8 inside mscut and UTF-16 at every call
// of the file API, so that a name outside the ANSI code page is still found;
// messages show paths in the ANSI code page, as the console tool always has.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/file.h"
#include "platform/sys_error.h"
#include "platform/utf16.h"

namespace mscut::platform {

// One read or write of at most this much: ReadFile and WriteFile take a
// 32-bit count.
inline constexpr DWORD kMaxTransfer = DWORD{1} << 30;

inline SysError LastError() { return static_cast<SysError>(::GetLastError()); }

static_assert(std::is_same_v<HANDLE, NativeHandle>, "an owned handle holds a HANDLE as it is");

inline std::wstring ToWide(std::string_view utf8) {
  std::u16string wide = Utf8ToUtf16(utf8);
  return std::wstring(wide.begin(), wide.end());
}

inline std::string ToUtf8(std::wstring_view wide) {
  return Utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
}

// The bytes that a program built for the ANSI code page would have had for
// the text: the system's own mapping, with its closest matches and '?'.
inline std::string ToAnsi(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int length = static_cast<int>(wide.size());
  int n = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  std::string ansi(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0)
    ::WideCharToMultiByte(CP_ACP, 0, wide.data(), length, ansi.data(), n, nullptr, nullptr);
  return ansi;
}

// Calls a function of the form "fill this buffer, or say how large it must
// be" until the text fits.
template <typename Fill>
std::wstring GrowingBuffer(Fill fill) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(std::max<std::size_t>(n, buffer.size() * 2));
  }
}

inline std::wstring FullPath(const std::wstring& path) {
  std::wstring full = GrowingBuffer([&](wchar_t* buffer, DWORD size) {
    return ::GetFullPathNameW(path.c_str(), size, buffer, nullptr);
  });
  return full.empty() ? path : full;
}

// Reads up to n bytes at the handle's position; got is 0 at the end, which
// some handles tell as ERROR_HANDLE_EOF. Nonzero: the system's error.
inline SysError ReadSome(HANDLE handle, char* buffer, std::size_t n, std::size_t& got) {
  DWORD done = 0;
  if (!::ReadFile(handle, buffer, static_cast<DWORD>(std::min<std::size_t>(n, kMaxTransfer)), &done,
                  nullptr)) {
    const SysError error = LastError();
    if (error != ERROR_HANDLE_EOF) return error;
    done = 0;
  }
  got = done;
  return 0;
}

inline SysError WriteAll(HANDLE handle, const char* data, std::size_t size,
                         DWORD most = kMaxTransfer) {
  while (size != 0) {
    DWORD done = 0;
    if (!::WriteFile(handle, data, static_cast<DWORD>(std::min<std::size_t>(size, most)), &done,
                     nullptr))
      return LastError();
    if (done == 0) return ERROR_WRITE_FAULT;
    data += done;
    size -= done;
  }
  return 0;
}

// What the system tells of an open file, its identity among it. The change
// time moves with every write and with every change of the file's times,
// size or attributes, so that a write whose last-write time was set back
// after it, or a file made anew at the same size and under a reused index,
// still shows; where the file system has no change time, it stays 0.
inline SysError InfoOf(HANDLE file, BY_HANDLE_FILE_INFORMATION& info, FileIdentity& identity) {
  if (!::GetFileInformationByHandle(file, &info)) return LastError();
  auto join = [](DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; };
  FILE_BASIC_INFO basic{};
  const bool has_change = ::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic);
  identity = {info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow),
              join(info.nFileSizeHigh, info.nFileSizeLow),
              static_cast<std::int64_t>(
                  join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)),
              has_change ? static_cast<std::int64_t>(basic.ChangeTime.QuadPart) : 0};
  return 0;
}

inline SysError IdentityOf(HANDLE file, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION info{};
  return InfoOf(file, info, identity);
}

// True when the file as it is now differs from the file as it was in its
// change time alone: the same file, size and last-write time. Attributes
// (a backup clearing the archive bit), access rules and names move that
// time without touching a byte; so does a write whose last-write time was
// set back after it, which only the bytes tell apart (ReadsAsRead).
inline bool ChangedAlone(const FileIdentity& now, const FileIdentity& then) {
  FileIdentity same_change = now;
  same_change.changed = then.changed;
  return now != then && same_change == then;
}

}  // namespace mscut::platform
