// Finding, naming and reading the file on Windows.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/old_sums.h"
#include "platform/windows_support.h"

namespace mscut::platform {

namespace {

bool HasLongPrefix(const std::wstring& path) {
  return path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\");
}

// The path made full and given the prefix that lifts the classic limit on
// a path's length.
std::wstring LongForm(const std::wstring& path) {
  if (HasLongPrefix(path)) return path;
  std::wstring full = FullPath(path);
  if (HasLongPrefix(full)) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The path as the file functions take it: one that is too long for the
// classic limit, once joined to the current folder, is given its long form.
std::wstring ForFileApi(const std::wstring& path) {
  if (HasLongPrefix(path) || FullPath(path).size() < MAX_PATH) return path;
  return LongForm(path);
}

std::wstring FilePath(const std::string& path) { return ForFileApi(ToWide(path)); }

// The file's own path, as the system resolves it from the open file: links
// followed, in long form. Empty where the system cannot tell it.
std::wstring FinalPath(HANDLE file) {
  return GrowingBuffer([&](wchar_t* buffer, DWORD size) {
    return ::GetFinalPathNameByHandleW(file, buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  });
}

// True when a path that names no file system entry names a device that is
// there: a named pipe is asked without being connected to, any other device
// is opened without any right to its data.
bool DeviceIsThere(const std::wstring& name) {
  if (::WaitNamedPipeW(name.c_str(), NMPWAIT_NOWAIT) || LastError() == ERROR_SEM_TIMEOUT)
    return true;
  OwnedHandle device(::CreateFileW(name.c_str(), 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
  return device || LastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace

std::string PathForMessage(const std::string& path) { return ToAnsi(ToWide(path)); }

std::string FullPathForMessage(const std::string& path) { return ToAnsi(FullPath(ToWide(path))); }

bool FileExists(const std::string& path) {
  const std::wstring name = FilePath(path);
  DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // Only an answer that the entry is there counts: a file that some
    // process holds shut, or a pipe whose every instance is taken. A path
    // that the file system cannot answer for (a share that cannot be
    // reached, a pipe, a device) names something only if it is a device
    // that is there.
    const SysError error = LastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_PIPE_BUSY) return true;
    return error == ERROR_BAD_DEV_TYPE && DeviceIsThere(name);
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  // A link: what it leads to decides.
  OwnedHandle entry(::CreateFileW(name.c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  return entry && ::GetFileInformationByHandle(entry.Get(), &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string RestoreCommand(const std::string& copy, const std::string& full) {
  // The copy is hidden, and a copy over the file would hide it too.
  return "attrib -h \"" + copy + "\" && copy /y /b \"" + copy + "\" \"" + full + "\"";
}

void HeldFile::LetGo() { file_.Reset(); }

OpenResult HeldFile::Open(const std::string& path) {
  LetGo();
  path_ = path;
  taken_ = 0;
  read_sums_.clear();
  // Others may read along, but no one may change the file while it is read.
  OwnedHandle file(::CreateFileW(FilePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return OpenResult::Failed(LastError());
  // Only a disk file has a whole content to read and put back: a pipe, a
  // console or a port is let go before any read could wait on it.
  if (::GetFileType(file.Get()) != FILE_TYPE_DISK)
    return OpenResult::Failed(ERROR_INVALID_FUNCTION);
  FileIdentity identity;
  if (SysError error = IdentityOf(file.Get(), identity)) return OpenResult::Failed(error);
  // The rewrite goes to the file itself, wherever a link put it. Where the
  // system cannot tell its path, the path given stands in: the file's
  // identity is checked at every step anyway.
  std::wstring final_path = FinalPath(file.Get());
  if (final_path.empty()) final_path = LongForm(ToWide(path));
  identity_ = identity;
  final_path_ = ToUtf8(final_path);
  file_ = std::move(file);
  return OpenResult::Opened();
}

// Files are read, never mapped: a view would go on showing what others write
// to the file once it is no longer held shut against them, and a file is
// held shut only while it is read.
SysError HeldFile::Read(char* buffer, std::size_t n, std::size_t& got) {
  if (SysError error = ReadSome(file_.Get(), buffer, n, got)) return error;
  taken_ += got;
  // Summed as they come, at the speed of the memory, so that the bytes can
  // be held to what was read should the file's change time move.
  if (got != 0) read_sums_.emplace_back(got, OldSums::Of(buffer, got));
  return 0;
}

bool HeldFile::ReadsAsRead(NativeHandle file) const {
  std::size_t largest = 0;
  for (const auto& [size, sum] : read_sums_) largest = std::max(largest, size);
  std::vector<char> buffer(largest);
  if (!::SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) return false;
  for (const auto& [size, sum] : read_sums_) {
    for (std::size_t have = 0; have < size;) {
      std::size_t got = 0;
      if (ReadSome(file, buffer.data() + have, size - have, got) != 0 || got == 0) return false;
      have += got;
    }
    if (OldSums::Of(buffer.data(), size) != sum) return false;
  }
  return true;
}

bool HeldFile::IsAsRead(NativeHandle file, const FileIdentity& now, FileIdentity& expected) const {
  if (now == expected) return true;
  if (!ChangedAlone(now, expected) || !ReadsAsRead(file)) return false;
  expected.changed = now.changed;
  return true;
}

SysError HeldFile::ReadAt(std::uint64_t at, char* buffer, std::size_t n, std::size_t& got) {
  // A read at an offset moves the file's pointer, which Read() goes on
  // from: it is put back.
  const HANDLE file = file_.Get();
  LARGE_INTEGER here{}, there{};
  there.QuadPart = static_cast<LONGLONG>(at);
  if (!::SetFilePointerEx(file, LARGE_INTEGER{}, &here, FILE_CURRENT) ||
      !::SetFilePointerEx(file, there, nullptr, FILE_BEGIN))
    return LastError();
  const SysError error = ReadSome(file, buffer, n, got);
  if (!::SetFilePointerEx(file, here, nullptr, FILE_BEGIN) && error == 0) return LastError();
  return error;
}

bool HeldFile::EndRead() {
  FileIdentity now;
  // Where its attributes or rules changed, not its bytes, it is still the
  // file read, as it now stands.
  const bool same = IdentityOf(file_.Get(), now) == 0 && IsAsRead(file_.Get(), now, identity_);
  // Others may write to the file again until it is replaced; whether they
  // did is told by its identity then.
  LetGo();
  return same;
}

}  // namespace mscut::platform
