/*
 * Reads and writes whole files for the tests through Win32 handles, and gives the system's number
 * for a missing file. Either helper throws when its file cannot be opened.
 */
#include <windows.h>

#include <stdexcept>

#include "support/files.h"
#include "support/handles_windows.h"
#include "support/system.h"

namespace mscut::test {

std::string ReadBytes(const std::string& path) {
  // Sharing all three kinds of access keeps this open from being refused because another handle
  // writes the file.
  OwnedHandle file(::CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  if (file.Get() == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot read " + path);
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr) && got != 0)
    bytes.append(buffer, got);
  return bytes;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  OwnedHandle file(::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  // A size past 32 bits is cut by the cast, so the count written differs from it and this throws.
  if (file.Get() == INVALID_HANDLE_VALUE ||
      !::WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size())
    throw std::runtime_error("cannot write " + path);
}

platform::SysError NotFoundError() { return ERROR_FILE_NOT_FOUND; }

}  // namespace mscut::test
