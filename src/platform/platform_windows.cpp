// The operating-system layer on Windows (built with mingw-w64, tested under
// wine). Paths are UTF-8 inside mscut and UTF-16 at every call of the file
// API, so that a name outside the ANSI code page is still found; messages
// show paths in the ANSI code page, as the console tool always has.
#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/command_line.h"
#include "platform/platform.h"
#include "platform/utf16.h"

namespace mscut::platform {

namespace {

// One read or write of at most this much: ReadFile and WriteFile take a
// 32-bit count.
constexpr DWORD kMaxTransfer = DWORD{1} << 30;
// A console has taken no more than this in one write on older systems.
constexpr DWORD kMaxConsoleWrite = 16384;

// Attributes that a file written over keeps no matter what: writing over a
// read-only file is refused, and so is writing over a hidden or a system
// file, which a file made anew with normal attributes may not replace.
constexpr DWORD kRefusedAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// The attributes that a new file can be given.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY |
                                      FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The code of the exception that shows an error to an attached debugger.
constexpr DWORD kErrorExceptionCode = 0xE04D5343;

// A standard handle as it was when the run started. A handle that was no
// open handle then is never used: its number may later be given to a file
// that the run opens, and a message meant for the console would land in it.
struct StdHandle {
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD type = FILE_TYPE_UNKNOWN;
};

StdHandle g_std[3];
std::vector<std::string> g_arguments;

SysError LastError() { return static_cast<SysError>(::GetLastError()); }

const StdHandle& Std(StdStream stream) { return g_std[static_cast<int>(stream)]; }

// Closes a handle when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  HANDLE Get() const { return handle_; }
  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

std::wstring ToWide(std::string_view utf8) {
  std::u16string wide = Utf8ToUtf16(utf8);
  return std::wstring(wide.begin(), wide.end());
}

// The bytes that a program built for the ANSI code page would have had for
// the text: the system's own mapping, with its closest matches and '?'.
std::string ToAnsi(std::wstring_view wide) {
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

std::wstring FullPath(const std::wstring& path) {
  std::wstring full = GrowingBuffer([&](wchar_t* buffer, DWORD size) {
    return ::GetFullPathNameW(path.c_str(), size, buffer, nullptr);
  });
  return full.empty() ? path : full;
}

// The path as the file functions take it: one that is too long for the
// classic limit, once joined to the current folder, is made full and given
// the prefix that lifts the limit.
std::wstring ForFileApi(const std::wstring& path) {
  // Room for the temporary name that goes beside the file.
  constexpr std::size_t kRoom = 64;
  if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) return path;
  std::wstring full = FullPath(path);
  if (full.size() + kRoom < MAX_PATH) return path;
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring FilePath(const std::string& path) { return ForFileApi(ToWide(path)); }

std::size_t LastSeparator(std::wstring_view path) { return path.find_last_of(L"\\/"); }

SysError WriteAll(HANDLE handle, const char* data, std::size_t size, DWORD most) {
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

bool Seek(HANDLE file, std::uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  return ::SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != 0;
}

// Writes the content over the file where it stands. Space for any growth is
// claimed first, so that a full disk fails before a byte changes.
ReplaceResult WriteInPlace(HANDLE file, const char* data, std::size_t size) {
  const bool disk = ::GetFileType(file) == FILE_TYPE_DISK;
  if (disk) {
    LARGE_INTEGER now{};
    if (!::GetFileSizeEx(file, &now)) return {ReplaceStage::kWrite, LastError()};
    if (size > static_cast<std::uint64_t>(now.QuadPart) &&
        (!Seek(file, size) || !::SetEndOfFile(file)))
      return {ReplaceStage::kWrite, LastError()};
    if (!Seek(file, 0)) return {ReplaceStage::kWrite, LastError()};
  }
  if (SysError error = WriteAll(file, data, size, kMaxTransfer))
    return {ReplaceStage::kWrite, error};
  if (disk && (!Seek(file, size) || !::SetEndOfFile(file) || !::FlushFileBuffers(file)))
    return {ReplaceStage::kWrite, LastError()};
  return {};
}

// The access rules of an open file, released when the object goes away.
class Security {
 public:
  Security(HANDLE file, SECURITY_INFORMATION what) {
    ok_ = ::GetSecurityInfo(file, SE_FILE_OBJECT, what, &owner_, nullptr, &dacl_, nullptr,
                            &descriptor_) == ERROR_SUCCESS;
    DWORD revision = 0;
    if (ok_) ::GetSecurityDescriptorControl(descriptor_, &control_, &revision);
  }
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;
  ~Security() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }

  bool Ok() const { return ok_; }
  PSID Owner() const { return owner_; }
  bool Protected() const { return (control_ & SE_DACL_PROTECTED) != 0; }

  bool SameRules(const Security& other) const {
    if (Protected() != other.Protected() || (dacl_ == nullptr) != (other.dacl_ == nullptr))
      return false;
    return dacl_ == nullptr || (dacl_->AclSize == other.dacl_->AclSize &&
                                std::memcmp(dacl_, other.dacl_, dacl_->AclSize) == 0);
  }

 private:
  bool ok_ = false;
  PSID owner_ = nullptr;
  PACL dacl_ = nullptr;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control_ = 0;
};

// True when the new file has just the old one's owner and access rules, as
// it has when both take their rules from the folder they share. Rules are
// not copied over: under wine they stand for a Unix file mode, which a copy
// would not keep exactly, and a new file cannot be given away to another
// owner anyway.
bool SameSecurity(HANDLE old_file, HANDLE new_file) {
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  Security old_rules(old_file, what);
  Security new_rules(new_file, what);
  return old_rules.Ok() && new_rules.Ok() && old_rules.Owner() != nullptr &&
         new_rules.Owner() != nullptr && ::EqualSid(old_rules.Owner(), new_rules.Owner()) &&
         old_rules.SameRules(new_rules);
}

// What became of writing through a temporary file.
enum class TempOutcome { kDone, kFailed, kUseInPlace };

struct TempResult {
  TempOutcome outcome;
  ReplaceResult failure;
};

// A name beside the file for the new content; unique enough, and every
// creation with it is exclusive.
std::wstring TemporaryName(const std::wstring& directory, const std::wstring& base,
                           unsigned attempt) {
  return ForFileApi(directory + L"\\." + base + L".mscut-" +
                    std::to_wstring(::GetCurrentProcessId()) + L"-" +
                    std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(attempt));
}

// Writes the content to a new file in the target's folder, flushes it to
// disk and moves it over the target in one step. The target is untouched on
// failure. `old` is the target, open for writing, with what it is like in
// `info`; it is closed just before the move, which an open file would stop.
// Without `old`, the file is made anew.
TempResult WriteThroughTemporary(const std::wstring& target, Handle* old,
                                 const BY_HANDLE_FILE_INFORMATION* info, const char* data,
                                 std::size_t size) {
  const std::wstring full = FullPath(target);
  const std::size_t separator = LastSeparator(full);
  if (separator == std::wstring::npos) return {TempOutcome::kUseInPlace, {}};
  const std::wstring directory = full.substr(0, separator);
  const std::wstring base = full.substr(separator + 1);

  std::wstring name;
  Handle temp;
  for (unsigned attempt = 0; !temp; ++attempt) {
    name = TemporaryName(directory, base, attempt);
    // Hidden while it holds half the content; the old file's attributes
    // replace that before the move.
    temp.Reset(::CreateFileW(name.c_str(), GENERIC_WRITE | READ_CONTROL, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (temp) break;
    SysError error = LastError();
    // A folder that takes no new file: the file is written where it stands.
    if (error == ERROR_ACCESS_DENIED) return {TempOutcome::kUseInPlace, {}};
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt > 100)
      return {TempOutcome::kFailed, {ReplaceStage::kCreate, error}};
  }
  auto discard = [&](TempOutcome outcome, ReplaceResult failure) {
    temp.Reset();
    ::DeleteFileW(name.c_str());
    return TempResult{outcome, failure};
  };
  auto fail = [&] { return discard(TempOutcome::kFailed, {ReplaceStage::kWrite, LastError()}); };

  // A file with rules of its own is written where it stands, and keeps them.
  if (old != nullptr && !SameSecurity(old->Get(), temp.Get()))
    return discard(TempOutcome::kUseInPlace, {});
  if (SysError error = WriteAll(temp.Get(), data, size, kMaxTransfer))
    return discard(TempOutcome::kFailed, {ReplaceStage::kWrite, error});
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (info != nullptr) {
    basic.CreationTime.LowPart = info->ftCreationTime.dwLowDateTime;
    basic.CreationTime.HighPart = static_cast<LONG>(info->ftCreationTime.dwHighDateTime);
    if (DWORD kept = info->dwFileAttributes & kSettableAttributes) basic.FileAttributes = kept;
  }
  if (!::SetFileInformationByHandle(temp.Get(), FileBasicInfo, &basic, sizeof basic)) return fail();
  if (!::FlushFileBuffers(temp.Get())) return fail();
  temp.Reset();

  if (old != nullptr) old->Reset();
  if (!::MoveFileExW(name.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    SysError error = LastError();
    // Someone opened the file in the moment it was not ours: it is written
    // where it stands, if they let us.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
      return discard(TempOutcome::kUseInPlace, {});
    return discard(TempOutcome::kFailed, {ReplaceStage::kCreate, error});
  }
  return {TempOutcome::kDone, {}};
}

std::wstring FinalPath(HANDLE file) {
  return GrowingBuffer([&](wchar_t* buffer, DWORD size) {
    return ::GetFinalPathNameByHandleW(file, buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  });
}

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
  const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    g_std[i] = {};
    HANDLE handle = ::GetStdHandle(ids[i]);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) continue;
    DWORD type = ::GetFileType(handle);
    if (type != FILE_TYPE_UNKNOWN) g_std[i] = {handle, type};
  }
  // The C runtime's words follow other rules; the line is split here.
  const wchar_t* line = ::GetCommandLineW();
  const std::wstring_view view = line != nullptr ? line : L"";
  g_arguments.clear();
  for (const std::u16string& word : CommandLineArguments(std::u16string(view.begin(), view.end())))
    g_arguments.push_back(Utf16ToUtf8(word));
}

std::vector<std::string> Arguments() { return g_arguments; }

std::string PathForMessage(const std::string& path) { return ToAnsi(ToWide(path)); }

std::string FullPathForMessage(const std::string& path) { return ToAnsi(FullPath(ToWide(path))); }

std::string SystemErrorText(SysError error) {
  char buffer[256];
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(error), 0, buffer, sizeof buffer, nullptr);
  std::string text(buffer, n);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 0x20 || text.back() == '.'))
    text.pop_back();
  return text;
}

bool FileExists(const std::string& path) {
  const std::wstring name = FilePath(path);
  DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // A file that some process holds shut is there: opening it says why it
    // cannot be read.
    return LastError() == ERROR_SHARING_VIOLATION;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  // A link: what it leads to decides.
  Handle entry(::CreateFileW(name.c_str(), 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  return entry && ::GetFileInformationByHandle(entry.Get(), &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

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

std::string ToConsoleCodePage(std::string_view text) {
  std::string oem(text);
  if (!oem.empty()) ::CharToOemBuffA(oem.data(), oem.data(), static_cast<DWORD>(oem.size()));
  return oem;
}

// The heap already maps large blocks on their own; large pages would need a
// privilege that users do not hold.
void* AllocateLarge(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

void* ResizeLarge(void* block, std::size_t, std::size_t new_size) {
  return std::realloc(block, new_size == 0 ? 1 : new_size);
}

void FreeLarge(void* block, std::size_t) { std::free(block); }

// Files are read, never mapped: a view would go on showing what others write
// to the file once it is no longer held shut against them, and a file is
// held shut only while it is read.
void MappedView::Release() {}

bool MappedView::Intact() const { return true; }

SysError ReadFile::Map(std::uint64_t, std::size_t, MappedView&) { return ERROR_NOT_SUPPORTED; }

ReadFile::~ReadFile() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

SysError ReadFile::Open(const std::string& path) {
  // Others may read along, but no one may change the file while it is read.
  HANDLE file = ::CreateFileW(FilePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastError();
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return 0;
}

SysError ReadFile::Size(std::uint64_t& size) {
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  // Only a disk file has a size to read; devices read as empty.
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    size = 0;
    return 0;
  }
  LARGE_INTEGER n{};
  if (!::GetFileSizeEx(file, &n)) return LastError();
  size = static_cast<std::uint64_t>(n.QuadPart);
  return 0;
}

SysError ReadFile::Read(char* buffer, std::size_t n, std::size_t& got) {
  DWORD done = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer,
                  static_cast<DWORD>(std::min<std::size_t>(n, kMaxTransfer)), &done, nullptr)) {
    SysError error = LastError();
    if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF) return error;
    done = 0;
  }
  got = done;
  return 0;
}

ReplaceResult ReplaceContent(const std::string& path, const char* data, std::size_t size) {
  const std::wstring name = FilePath(path);
  DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    SysError error = LastError();
    if (error != ERROR_FILE_NOT_FOUND) return {ReplaceStage::kCreate, error};
    // The file vanished since it was read: it is made anew.
    TempResult made = WriteThroughTemporary(name, nullptr, nullptr, data, size);
    if (made.outcome != TempOutcome::kUseInPlace) return made.failure;
    Handle fresh(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!fresh) return {ReplaceStage::kCreate, LastError()};
    return WriteInPlace(fresh.Get(), data, size);
  }
  if ((attributes & (kRefusedAttributes | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return {ReplaceStage::kCreate, ERROR_ACCESS_DENIED};

  // Ours alone from here: no one reads or writes the file while it changes.
  Handle file(::CreateFileW(name.c_str(), GENERIC_WRITE | READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return {ReplaceStage::kCreate, LastError()};
  if (::GetFileType(file.Get()) == FILE_TYPE_DISK) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.Get(), &info))
      return {ReplaceStage::kCreate, LastError()};
    // The same rule for the file that a link leads to.
    if ((info.dwFileAttributes & kRefusedAttributes) != 0)
      return {ReplaceStage::kCreate, ERROR_ACCESS_DENIED};
    // A move would split hard links apart, and would leave an encrypted
    // file's content in the clear: such files are written where they stand.
    if (info.nNumberOfLinks == 1 && (info.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) == 0) {
      // A link stays a link: the file it leads to is replaced.
      std::wstring target =
          (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? FinalPath(file.Get()) : name;
      if (target.empty()) target = name;
      TempResult replaced = WriteThroughTemporary(target, &file, &info, data, size);
      if (replaced.outcome != TempOutcome::kUseInPlace) return replaced.failure;
      if (!file) {
        file.Reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return {ReplaceStage::kCreate, LastError()};
      }
    }
  }
  return WriteInPlace(file.Get(), data, size);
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

IoCode ToIoCode(SysError error) {
  switch (error) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 100:
    case 101:
    case 106:
      return {error, true};
    default:
      return {error, false};
  }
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
