// The steps of a rewrite on Windows. The file is shut against writers from
// OpenTarget() on, others only reading it while its bytes are read, and shut
// against everyone once it is to be written where it stands; it is let go
// only for the rename that replaces it. Every file that mscut makes beside
// it is held shut by mscut alone, marked to go with the run however the run
// ends until it is whole, renamed and removed through its own handle, never
// by its name.
#include <aclapi.h>
#include <shlobj.h>
#include <winioctl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/replace_steps.h"
#include "platform/windows_support.h"

namespace mscut::platform {

namespace {

// Attributes that a file written over keeps no matter what: writing over a
// read-only file is refused, and so is writing over a hidden or a system
// file, which a file made anew with normal attributes may not replace. Set
// while the run goes on, they refuse it just the same, before any byte
// changes: its owner wants the file left as it is.
constexpr DWORD kRefusedAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// ERROR_ACCESS_DENIED when the file's attributes, looked at through `file`,
// refuse its write; the system's error where they cannot be had.
SysError Refused(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return LastError();
  return (info.dwFileAttributes & kRefusedAttributes) != 0 ? ERROR_ACCESS_DENIED : 0;
}

// The attributes that a new file can be given.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY |
                                      FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The longest name a folder takes, in UTF-16 units. A name beside a file is
// cut to the limit by the bytes of its UTF-8, never fewer than its units of
// UTF-16, so it fits.
constexpr std::size_t kNameLimit = 255;

// Marks a file of mscut's own, through its handle (opened to delete it), to
// go once its last handle closes; with `gone` false, to stay after all. The
// system removes a file so marked when the process ends, however it ends.
bool MarkGone(HANDLE file, bool gone) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = gone ? TRUE : FALSE;
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// Takes the mark of MarkGone() away: nonzero where the file would still go.
SysError Keep(HANDLE file) {
  const SysError error = MarkGone(file, false) ? 0 : LastError();
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard))
    return LastError();
  if (standard.DeletePending) return error != 0 ? error : ERROR_ACCESS_DENIED;
  return 0;
}

// Closes a file of mscut's own and, while it has a name of mscut's own (not
// yet the file's, nor kept for the user), removes it through its handle:
// no one who opened it meanwhile keeps it there, and no file that took its
// name meanwhile goes in its place.
void Discard(OwnedHandle& handle, std::string& name) {
  if (!name.empty() && handle) MarkGone(handle.Get(), true);
  handle.Reset();
  name.clear();
}

// Renames an open file, through its handle (opened to delete it), to the
// full path `to`; over a file that is there only with `replace`.
SysError RenameTo(HANDLE file, const std::string& to, bool replace) {
  const std::wstring name = ToWide(to);
  const std::size_t bytes = name.size() * sizeof(wchar_t);
  std::vector<char> buffer(offsetof(FILE_RENAME_INFO, FileName) + bytes + sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(rename->FileName, name.c_str(), bytes + sizeof(wchar_t));
  if (!::SetFileInformationByHandle(file, FileRenameInfo, rename,
                                    static_cast<DWORD>(buffer.size())))
    return LastError();
  return 0;
}

// True when the folder lists an entry of this full path: one that is being
// removed still is, though it can be neither opened nor made anew.
bool Listed(const std::string& path) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(ToWide(path).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  ::FindClose(search);
  return true;
}

// The folder of a full path, with its last separator; empty where it has
// none.
std::string FolderOf(const std::string& path) {
  const std::size_t separator = path.find_last_of('\\');
  return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

bool Gone(SysError error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// What the entry at a path is now, looked at without reading it, past any
// other handle on it.
SysError EntryInfo(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info,
                   FileIdentity& identity) {
  OwnedHandle entry(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  if (!entry) return LastError();
  return InfoOf(entry.Get(), info, identity);
}

bool Seek(HANDLE file, std::uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  return ::SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != 0;
}

// Makes a hidden file beside the file at `path` (a full path in long form),
// under a fresh name returned in `name` as a full path, with the access
// rules of `rules` (nullptr: the folder's), open to mscut alone and marked
// to go until it is kept. `access` must take DELETE. With `encrypted`, the
// file is made encrypted, or not at all (ERROR_ENCRYPTION_FAILED where the
// system made it plain). In place when the folder takes no new file.
Step CreateBeside(const std::string& path, const char* what, DWORD access,
                  SECURITY_ATTRIBUTES* rules, OwnedHandle& handle, std::string& name,
                  bool encrypted = false) {
  const std::string folder = FolderOf(path);
  if (folder.empty()) return Step::InPlace();
  const std::string base = path.substr(folder.size());
  const SysError error = UnderFreshName(base, kNameLimit, what, [&](const std::string& candidate) {
    std::string full = folder + candidate;
    // Hidden while it is there: it is mscut's own, not the user's.
    HANDLE file =
        ::CreateFileW(ToWide(full).c_str(), access, 0, rules, CREATE_NEW,
                      FILE_ATTRIBUTE_HIDDEN | (encrypted ? FILE_ATTRIBUTE_ENCRYPTED : 0), nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const SysError refused = LastError();
      // A name whose file is being removed while another process still
      // holds it is refused as access denied: it is taken, and tells
      // nothing of what the folder takes.
      if (refused == ERROR_ACCESS_DENIED && Listed(full)) return SysError{ERROR_FILE_EXISTS};
      return refused;
    }
    handle.Reset(file);
    name = std::move(full);
    // Gone with the run, however it ends, until it is kept.
    MarkGone(file, true);
    // The system may make a file plain where encryption was asked for (a
    // file system without it): none of an encrypted file's bytes go there.
    BY_HANDLE_FILE_INFORMATION info{};
    if (encrypted && (!::GetFileInformationByHandle(file, &info) ||
                      (info.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) == 0)) {
      Discard(handle, name);
      return SysError{ERROR_ENCRYPTION_FAILED};
    }
    return SysError{0};
  });
  if (error == 0) return Step::Done();
  if (error == ERROR_ACCESS_DENIED) return Step::InPlace();
  return Step::Fail(ReplaceOutcome::kCreate, error);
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
  PACL Dacl() const { return dacl_; }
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

// Every share, for a handle that reads no data.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// True when the run may read audit lists: the privilege to manage auditing
// (an elevated administrator's token holds it) is enabled for it, once.
bool ReadsAuditLists() {
  static const bool enabled = [] {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return false;
    OwnedHandle owned(token);
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // Success with ERROR_NOT_ALL_ASSIGNED: the token does not hold it.
    return ::LookupPrivilegeValueW(nullptr, L"SeSecurityPrivilege",
                                   &privileges.Privileges[0].Luid) &&
           ::AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr,
                                   nullptr) &&
           ::GetLastError() == ERROR_SUCCESS;
  }();
  return enabled;
}

// The file's system list as bytes to compare: its integrity label, and,
// where the run may read them (through a handle open with
// ACCESS_SYSTEM_SECURITY), its audit entries and whether it is shut off
// from its folder's. False where it cannot be read.
bool SystemList(HANDLE file, bool audit, std::string& list) {
  PACL sacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const SECURITY_INFORMATION what =
      LABEL_SECURITY_INFORMATION | (audit ? SACL_SECURITY_INFORMATION : 0);
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, &sacl,
                        &descriptor) != ERROR_SUCCESS)
    return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  const bool read = ::GetSecurityDescriptorControl(descriptor, &control, &revision) != 0;
  list = (control & SE_SACL_PROTECTED) != 0 ? "protected:" : "inherits:";
  if (sacl != nullptr) list.append(reinterpret_cast<const char*>(sacl), sacl->AclSize);
  ::LocalFree(descriptor);
  return read;
}

// True when the new file has just the old one's owner, access rules,
// integrity label and, where the run may read them, audit list, as it has
// when both take them from the folder they share. They are not copied over:
// under wine the rules stand for a Unix file mode, which a copy would not
// keep exactly, and a new file cannot be given away to another owner
// anyway. A run that may not manage auditing cannot see an audit list at
// all; it does not write every file in place for one it cannot see, which
// would cost every such run the copy and the passes of the road in place
// and refuse every file a viewer maps (the README names this).
bool SameSecurity(HANDLE old_file, HANDLE new_file) {
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  Security old_rules(old_file, what);
  Security new_rules(new_file, what);
  if (!old_rules.Ok() || !new_rules.Ok() || old_rules.Owner() == nullptr ||
      new_rules.Owner() == nullptr || !::EqualSid(old_rules.Owner(), new_rules.Owner()) ||
      !old_rules.SameRules(new_rules))
    return false;
  const bool audit = ReadsAuditLists();
  OwnedHandle old_lists(
      ::ReOpenFile(old_file, READ_CONTROL | (audit ? ACCESS_SYSTEM_SECURITY : 0), kShareAll, 0));
  std::string old_list, new_list;
  return old_lists && SystemList(old_lists.Get(), audit, old_list) &&
         SystemList(new_file, audit, new_list) && old_list == new_list;
}

// True when the file has a stream beside its data (another program's notes,
// the mark of a download's zone), which a new file would not have; also
// where its streams cannot be listed, but for a file system that keeps
// none (FAT; under wine, the host's files).
bool HasOtherStreams(HANDLE file) {
  std::vector<LONGLONG> buffer(512);  // aligned as the entries are
  for (;;) {
    const auto size = static_cast<DWORD>(buffer.size() * sizeof buffer[0]);
    if (::GetFileInformationByHandleEx(file, FileStreamInfo, buffer.data(), size)) break;
    const SysError error = LastError();
    if (error == ERROR_MORE_DATA) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return !(error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER ||
             error == ERROR_NOT_SUPPORTED || error == ERROR_HANDLE_EOF);
  }
  const auto* bytes = reinterpret_cast<const char*>(buffer.data());
  for (std::size_t at = 0;;) {
    const auto* stream = reinterpret_cast<const FILE_STREAM_INFO*>(bytes + at);
    const std::wstring_view name(stream->StreamName, stream->StreamNameLength / sizeof(wchar_t));
    if (name != L"::$DATA") return true;
    if (stream->NextEntryOffset == 0) return false;
    at += stream->NextEntryOffset;
  }
}

// Gives the new file the file's compression: a file compressed in a folder
// that is not stays compressed, one that is not in a folder that is stays
// plain. False where the file system takes no such change.
bool SameCompression(DWORD attributes, HANDLE new_file) {
  auto compressed = [](DWORD bits) { return (bits & FILE_ATTRIBUTE_COMPRESSED) != 0; };
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(new_file, &info)) return false;
  if (compressed(info.dwFileAttributes) == compressed(attributes)) return true;
  USHORT format = compressed(attributes) ? COMPRESSION_FORMAT_DEFAULT : COMPRESSION_FORMAT_NONE;
  DWORD returned = 0;
  return ::DeviceIoControl(new_file, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0,
                           &returned, nullptr) &&
         ::GetFileInformationByHandle(new_file, &info) &&
         compressed(info.dwFileAttributes) == compressed(attributes);
}

// A part of the token of the user that runs mscut (TokenUser, TokenOwner);
// empty where it cannot be read.
std::vector<char> TokenPart(TOKEN_INFORMATION_CLASS part) {
  std::vector<char> bytes;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return bytes;
  OwnedHandle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, part, nullptr, 0, &size);
  bytes.resize(size);
  if (size == 0 || !::GetTokenInformation(token, part, bytes.data(), size, &size)) bytes.clear();
  return bytes;
}

// True when the file is owned as the user's runs leave what they make: by
// the user, or by the owner their token gives what they make (an elevated
// administrator's: the administrators).
bool OwnedByUser(HANDLE file) {
  Security rules(file, OWNER_SECURITY_INFORMATION);
  if (!rules.Ok() || rules.Owner() == nullptr) return false;
  const std::vector<char> user = TokenPart(TokenUser);
  const std::vector<char> owner = TokenPart(TokenOwner);
  return (!user.empty() &&
          ::EqualSid(rules.Owner(), reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid)) ||
         (!owner.empty() &&
          ::EqualSid(rules.Owner(), reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner));
}

// The access rules that the copy of the old bytes is made with: the file's
// own access list, shut off from the folder's, so that no one may read the
// copy who may not read the file, even once a kill has left it behind.
// Where the file's list cannot be had, or it has none (which lets everyone
// in), the user that runs mscut alone, who can read the file.
class CopyRules {
 public:
  explicit CopyRules(HANDLE file) : file_rules_(file, DACL_SECURITY_INFORMATION) {
    PACL dacl = file_rules_.Ok() ? file_rules_.Dacl() : nullptr;
    if (dacl == nullptr) dacl = UserAlone();
    ok_ = dacl != nullptr &&
          ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
          ::SetSecurityDescriptorDacl(&descriptor_, TRUE, dacl, FALSE) &&
          ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    if (!ok_) error_ = LastError();
  }
  CopyRules(const CopyRules&) = delete;
  CopyRules& operator=(const CopyRules&) = delete;

  // Nonzero when no rules could be made.
  SysError Error() const { return ok_ ? 0 : (error_ != 0 ? error_ : ERROR_ACCESS_DENIED); }
  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }

 private:
  PACL UserAlone() {
    user_ = TokenPart(TokenUser);
    if (user_.empty()) return nullptr;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid))
      return nullptr;
    return acl;
  }

  Security file_rules_;
  std::vector<char> user_;
  std::vector<char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{sizeof attributes_, &descriptor_, FALSE};
  bool ok_ = false;
  SysError error_ = 0;
};

// The first `size` bytes of one file over the start of another.
Copied CopyBytes(HANDLE from, HANDLE to, std::uint64_t size) {
  if (!Seek(from, 0) || !Seek(to, 0)) return {LastError(), false};
  std::vector<char> buffer(std::size_t{1} << 20);
  while (size != 0) {
    std::size_t got = 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
    if (SysError error = ReadSome(from, buffer.data(), want, got)) return {error, false};
    if (got == 0) return {0, true};
    if (SysError error = WriteAll(to, buffer.data(), got)) return {error, false};
    size -= got;
  }
  return {};
}

// Cuts an open file at `size`, or makes it that long.
SysError SetEnd(HANDLE file, std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end)) return LastError();
  return 0;
}

// Opens the entry by its name into `target`, and checks that it still is the
// file as it was read: kChanged when it is gone or another, kCreate when the
// system refuses. `info` is the file's as opened.
Step OpenAsRead(const std::wstring& name, DWORD access, DWORD share, const HeldFile& held,
                FileIdentity& expected, OwnedHandle& target, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE file = ::CreateFileW(name.c_str(), access, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const SysError error = LastError();
    if (Gone(error)) return Step::Changed();
    return Step::Fail(ReplaceOutcome::kCreate, error);
  }
  target.Reset(file);
  FileIdentity now;
  if (SysError error = InfoOf(file, info, now)) return Step::Fail(ReplaceOutcome::kCreate, error);
  if (!held.IsAsRead(file, now, expected)) return Step::Changed();
  return Step::Done();
}

// The name of the copy of a file's old bytes, by which the next run finds it
// from the file alone: its volume and its index, which stay the same
// whatever the file is named. Beside the file it is hidden by its first dot.
std::string CopyName(const FileIdentity& file, bool beside) {
  char name[64];
  std::snprintf(name, sizeof name, "%sold-%llx-%llx", beside ? ".mscut-" : "",
                static_cast<unsigned long long>(file.volume),
                static_cast<unsigned long long>(file.index));
  return name;
}

// The user's own folder for copies whose file's folder takes none, with its
// last separator: "mscut" in their local application data, which stays on
// this machine and outlives a restart. Made first with `create`.
SysError OwnCopyFolder(bool create, std::string& folder) {
  wchar_t data[MAX_PATH];
  const HRESULT found =
      ::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | (create ? CSIDL_FLAG_CREATE : 0), nullptr,
                         SHGFP_TYPE_CURRENT, data);
  if (FAILED(found))
    return HRESULT_FACILITY(found) == FACILITY_WIN32 ? HRESULT_CODE(found) : ERROR_PATH_NOT_FOUND;
  std::string own = ToUtf8(data);
  if (!own.empty() && own.back() != '\\') own += '\\';
  own += "mscut";
  if (create && !::CreateDirectoryW(ToWide(own).c_str(), nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS)
    return LastError();
  folder = own + "\\";
  return 0;
}

// Where a run leaves the copy of the old bytes of the file with this
// identity at the full path `path`: beside it, and in the user's own folder
// (empty where there is none).
std::vector<std::string> CopyPlaces(const std::string& path, const FileIdentity& file) {
  std::string own;
  return {FolderOf(path) + CopyName(file, true),
          OwnCopyFolder(false, own) == 0 ? own + CopyName(file, false) : std::string()};
}

}  // namespace

bool AnotherRunHolds(const std::string& path) {
  // Opened to ask for its attributes alone, which no share mode refuses.
  OwnedHandle file(::CreateFileW(ToWide(path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  FileIdentity identity;
  if (!file || IdentityOf(file.Get(), identity) != 0) return false;
  wchar_t own_path[32768];
  const DWORD length = ::GetFinalPathNameByHandleW(file.Get(), own_path, 32768,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  const std::string found =
      length > 0 && length < 32768 ? ToUtf8(std::wstring(own_path, length)) : std::string();
  for (const std::string& place : CopyPlaces(found, identity)) {
    if (!FolderOf(place).empty() &&
        ::GetFileAttributesW(ToWide(place).c_str()) != INVALID_FILE_ATTRIBUTES)
      return true;
  }
  return false;
}

namespace {

// A path as the user types it: without the prefix of the long form where it
// fits the classic limit without it.
std::wstring ForUser(const std::wstring& path) {
  std::wstring plain = path;
  if (path.starts_with(L"\\\\?\\UNC\\")) {
    plain = L"\\\\" + path.substr(8);
  } else if (path.starts_with(L"\\\\?\\")) {
    plain = path.substr(4);
  }
  return plain.size() < MAX_PATH ? plain : path;
}

// Makes the copy of the first `size` bytes of `from` at the full path `path`,
// hidden, with the access rules of `rules`: under a name of its own, made
// from the file's name `base`, until it is whole and on the disk, then
// renamed to `path` through its handle, which never replaces a file there.
// `name` holds the copy's full path from its making on. The copy of an
// encrypted file is encrypted, or not made. In place when the folder takes
// no file; kBusy when a copy under `path` is there already, another run's.
Step CopyInto(HANDLE from, std::uint64_t size, const std::string& path, const std::string& base,
              SECURITY_ATTRIBUTES* rules, bool encrypted, OwnedHandle& copy, std::string& name) {
  // Read back, should the old bytes have to be put back; removed through
  // its own handle, whatever the file's rules let the user do.
  const Step made =
      CreateBeside(FolderOf(path) + base, "part-", GENERIC_READ | GENERIC_WRITE | DELETE, rules,
                   copy, name, encrypted);
  if (!made.Ok()) return made;
  if (const Copied copied = CopyBytes(from, copy.Get(), size); !copied.Whole()) {
    // A file that ends before its old size was cut by someone else.
    if (copied.shorter) return Step::Changed();
    return Step::Fail(ReplaceOutcome::kCreate, copied.error);
  }
  if (!::FlushFileBuffers(copy.Get())) return Step::Fail(ReplaceOutcome::kCreate, LastError());
  // Whole and on the disk: it stays from here on, under the name by which
  // the next run finds it. One there already is another run's, which holds
  // the file.
  if (SysError error = Keep(copy.Get())) return Step::Fail(ReplaceOutcome::kCreate, error);
  if (SysError error = RenameTo(copy.Get(), path, false)) {
    MarkGone(copy.Get(), true);
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
      return Step::Fail(ReplaceOutcome::kBusy, 0);
    return Step::Fail(ReplaceOutcome::kCreate, error);
  }
  name = path;
  return Step::Done();
}

}  // namespace

ReplaceSteps::~ReplaceSteps() {
  // The copy goes first, while the file is still held shut: a run that opens
  // the file next finds no copy of this one's.
  if (copy_ours_) Discard(copy_, copy_name_);
  copy_.Reset();
  target_.Reset();
  Discard(temporary_, temporary_name_);
}

bool ReplaceSteps::StillAsRead() {
  BY_HANDLE_FILE_INFORMATION info{};
  FileIdentity now;
  // The entry is looked at past any handle on it; its bytes, where they
  // are to be read again, through the target, which is the same file.
  return EntryInfo(ToWide(file_.OwnPath()), info, now) == 0 && now.SameFileAs(expected_) &&
         file_.IsAsRead(target_.Get(), now, expected_);
}

Step ReplaceSteps::OpenTarget() {
  target_.Reset();
  const std::wstring name = ToWide(file_.OwnPath());
  // A file removed or replaced since it was read is not written, whatever
  // now stands under its name.
  BY_HANDLE_FILE_INFORMATION info{};
  FileIdentity now;
  if (SysError error = EntryInfo(name, info, now)) {
    if (Gone(error)) return Step::Changed();
    return Step::Fail(ReplaceOutcome::kCreate, error);
  }
  if (!now.SameFileAs(expected_)) return Step::Changed();
  if ((info.dwFileAttributes & (kRefusedAttributes | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return Step::Fail(ReplaceOutcome::kCreate, ERROR_ACCESS_DENIED);

  // No one writes the file from here, not even once its reading is over;
  // others may still read it along with the held file's handle. Held shut,
  // the file can change no more: it must be just as it was read.
  if (Step step = OpenAsRead(name, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, file_, expected_,
                             target_, info);
      !step.Ok()) {
    return step;
  }
  old_size_ = expected_.size;
  links_ = info.nNumberOfLinks;
  attributes_ = info.dwFileAttributes;
  return Step::Done();
}

bool ReplaceSteps::CanRename() {
  // A move would split hard links apart, would leave an encrypted file's
  // content in the clear, and would lose the streams beside a file's data:
  // such files are written where they stand.
  return links_ == 1 && (attributes_ & FILE_ATTRIBUTE_ENCRYPTED) == 0 &&
         !HasOtherStreams(target_.Get());
}

Step ReplaceSteps::CreateTemporary() {
  // Read too, as a change of its compression needs; its audit list where
  // the run may read one.
  const DWORD audit = ReadsAuditLists() ? ACCESS_SYSTEM_SECURITY : 0;
  return CreateBeside(file_.OwnPath(), "",
                      GENERIC_READ | GENERIC_WRITE | READ_CONTROL | audit | DELETE, nullptr,
                      temporary_, temporary_name_);
}

Step ReplaceSteps::KeepOwner() {
  // A file with an owner, rules, an audit list or a label of its own, or a
  // compression that the new file cannot be given, is written where it
  // stands, and keeps them.
  if (!SameSecurity(target_.Get(), temporary_.Get()) ||
      !SameCompression(attributes_, temporary_.Get())) {
    // Gone before the file is written where it stands.
    Discard(temporary_, temporary_name_);
    return Step::InPlace();
  }
  return Step::Done();
}

SysError ReplaceSteps::AppendToTemporary(const char* data, std::size_t size) {
  return WriteAll(temporary_.Get(), data, size);
}

Step ReplaceSteps::KeepAttributes() {
  // The old file's attributes replace the temporary file's hidden one; its
  // creation time goes with them. Read just before they are set, and again
  // at the last look, for others may change them meanwhile.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(target_.Get(), &info))
    return Step::Fail(ReplaceOutcome::kWrite, LastError());
  FILE_BASIC_INFO basic{};
  basic.CreationTime.LowPart = info.ftCreationTime.dwLowDateTime;
  basic.CreationTime.HighPart = static_cast<LONG>(info.ftCreationTime.dwHighDateTime);
  basic.FileAttributes = info.dwFileAttributes & kSettableAttributes;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(temporary_.Get(), FileBasicInfo, &basic, sizeof basic))
    return Step::Fail(ReplaceOutcome::kWrite, LastError());
  attributes_ = info.dwFileAttributes;
  return Step::Done();
}

Step ReplaceSteps::FlushTemporary() {
  if (!::FlushFileBuffers(temporary_.Get())) return Step::Fail(ReplaceOutcome::kWrite, LastError());
  return Step::Done();
}

// Named since it was made, and renamed through its handle: the step is the
// last look at what the new file must carry. The file is held shut against
// writers from OpenTarget() on, but its attributes, rules, names and the
// streams beside its data can still change, and a change of them moves no
// byte: attributes that refuse the write refuse it now, others go to the
// new file as they now are, and rules, names or streams that a new file
// would not keep send the file in place.
Step ReplaceSteps::NameTemporary() {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(target_.Get(), &info))
    return Step::Fail(ReplaceOutcome::kCreate, LastError());
  if ((info.dwFileAttributes & kRefusedAttributes) != 0)
    return Step::Fail(ReplaceOutcome::kCreate, ERROR_ACCESS_DENIED);
  if (info.nNumberOfLinks != 1 || HasOtherStreams(target_.Get()) ||
      !SameSecurity(target_.Get(), temporary_.Get())) {
    Discard(temporary_, temporary_name_);
    return Step::InPlace();
  }
  if (info.dwFileAttributes != attributes_) return KeepAttributes();
  return Step::Done();
}

Step ReplaceSteps::RenameOver() {
  // An open handle on the file would stop the rename: it is let go just
  // before. The temporary file stays from here on, as the file.
  target_.Reset();
  SysError error = Keep(temporary_.Get());
  if (error == 0) error = RenameTo(temporary_.Get(), file_.OwnPath(), true);
  if (error != 0) {
    Discard(temporary_, temporary_name_);
    // Someone holds the file open without reading it, or opened it in the
    // moment it was not ours: it is written where it stands, if they let us.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) return Step::InPlace();
    return Step::Fail(ReplaceOutcome::kCreate, error);
  }
  temporary_name_.clear();
  return Step::Done();
}

// The file is flushed once more through the handle that renamed it, so that
// the rename reaches the disk with it where the file system writes the two
// together (NTFS writes its journal, which holds the rename, with a flush).
void ReplaceSteps::FlushFolder() {
  if (temporary_) ::FlushFileBuffers(temporary_.Get());
  temporary_.Reset();
}

Step ReplaceSteps::HoldForWriting() {
  // The reading is over, and the file is opened anew to be written, ours
  // alone: no one reads or writes it while it changes. Let go in between
  // (and for a move that did not happen), it must still be the file that
  // was read.
  file_.LetGo();
  target_.Reset();
  BY_HANDLE_FILE_INFORMATION info{};
  if (Step step = OpenAsRead(ToWide(file_.OwnPath()), GENERIC_READ | GENERIC_WRITE | READ_CONTROL,
                             0, file_, expected_, target_, info);
      !step.Ok()) {
    return step;
  }
  // Made read-only, hidden or system since it was opened: its owner wants
  // it left as it is.
  if ((info.dwFileAttributes & kRefusedAttributes) != 0)
    return Step::Fail(ReplaceOutcome::kCreate, ERROR_ACCESS_DENIED);
  attributes_ = info.dwFileAttributes;
  return Step::Done();
}

// The file is opened to be written with no sharing at all: another run
// cannot open it meanwhile, and fails to load it.
bool ReplaceSteps::AnotherRunWrites() { return false; }

bool ReplaceSteps::FindCopy(SysError& error) {
  error = 0;
  for (const std::string& place : CopyPlaces(file_.OwnPath(), expected_)) {
    if (FolderOf(place).empty()) continue;
    // Read and removed by this run alone: no one writes it meanwhile.
    HANDLE copy =
        ::CreateFileW(ToWide(place).c_str(), GENERIC_READ | DELETE | READ_CONTROL, FILE_SHARE_READ,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (copy == INVALID_HANDLE_VALUE && Gone(LastError())) continue;
    copy_name_ = place;
    if (copy == INVALID_HANDLE_VALUE) {
      error = LastError();
      return false;
    }
    copy_.Reset(copy);
    BY_HANDLE_FILE_INFORMATION info{};
    FileIdentity identity;
    if (SysError failed = InfoOf(copy, info, identity)) {
      error = failed;
      return false;
    }
    // Only a file that this user's run made is taken: no link, no device,
    // and owned as the user's runs leave their copies.
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        ::GetFileType(copy) != FILE_TYPE_DISK || !OwnedByUser(copy)) {
      error = ERROR_ACCESS_DENIED;
      return false;
    }
    copy_size_ = identity.size;
    // Not this run's: it goes once it is put back, and stays otherwise.
    copy_ours_ = false;
    return true;
  }
  copy_name_.clear();
  return false;
}

std::string ReplaceSteps::CopyPath() const { return ToAnsi(ForUser(ToWide(copy_name_))); }

SysError ReplaceSteps::ReadCopyAt(std::uint64_t at, char* buffer, std::size_t size,
                                  std::size_t& got) {
  const HANDLE copy = copy_.Get();
  return Seek(copy, at) ? ReadSome(copy, buffer, size, got) : LastError();
}

SysError ReplaceSteps::ClaimGrowth(std::uint64_t size) {
  FILE_ALLOCATION_INFO room{};
  room.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(target_.Get(), FileAllocationInfo, &room, sizeof room)) {
    const SysError error = LastError();
    if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) return error;
    // Where the file system takes no claim, the writes find out.
  }
  return 0;
}

SysError ReplaceSteps::TargetIdentity(FileIdentity& identity) {
  return IdentityOf(target_.Get(), identity);
}

Step ReplaceSteps::SaveCopy() {
  CopyRules rules(target_.Get());
  if (SysError error = rules.Error()) return Step::Fail(ReplaceOutcome::kCreate, error);
  // Beside the file; where its folder takes none, in the user's own folder,
  // so that every byte written in place has a way back.
  const std::string& path = file_.OwnPath();
  const std::string base = path.substr(FolderOf(path).size());
  // An encrypted file's old bytes are never written in the clear.
  const bool encrypted = (attributes_ & FILE_ATTRIBUTE_ENCRYPTED) != 0;
  Step made = CopyInto(target_.Get(), old_size_, FolderOf(path) + CopyName(expected_, true), base,
                       rules.Attributes(), encrypted, copy_, copy_name_);
  if (made.InPlaceInstead()) {
    std::string own;
    if (SysError error = OwnCopyFolder(true, own))
      return Step::Fail(ReplaceOutcome::kCreate, error);
    made = CopyInto(target_.Get(), old_size_, own + CopyName(expected_, false), base,
                    rules.Attributes(), encrypted, copy_, copy_name_);
    if (made.InPlaceInstead()) made = Step::Fail(ReplaceOutcome::kCreate, ERROR_ACCESS_DENIED);
  }
  if (copy_) {
    copy_ours_ = true;
    copy_size_ = old_size_;
  }
  return made;
}

// Nothing that a write clears is kept on Windows; what is looked at last,
// before the first byte changes, is whether the file may still be written:
// made read-only, hidden or system meanwhile (which takes no data access,
// so that mscut's hold does not stop it), it is refused.
SysError ReplaceSteps::NotePrivileges() { return Refused(target_.Get()); }
SysError ReplaceSteps::KeepPrivileges() { return 0; }

std::int64_t ReplaceSteps::SizeNow() {
  LARGE_INTEGER size{};
  return ::GetFileSizeEx(target_.Get(), &size) ? static_cast<std::int64_t>(size.QuadPart) : -1;
}

SysError ReplaceSteps::WriteAt(std::uint64_t at, const char* data, std::size_t size) {
  const HANDLE file = target_.Get();
  return Seek(file, at) ? WriteAll(file, data, size) : LastError();
}

SysError ReplaceSteps::ReadAt(std::uint64_t at, char* buffer, std::size_t size, std::size_t& got) {
  const HANDLE file = target_.Get();
  return Seek(file, at) ? ReadSome(file, buffer, size, got) : LastError();
}

SysError ReplaceSteps::CutAt(std::uint64_t size) { return SetEnd(target_.Get(), size); }

SysError ReplaceSteps::FlushTarget() { return ::FlushFileBuffers(target_.Get()) ? 0 : LastError(); }

void ReplaceSteps::DeleteCopy() {
  // Through its own handle, which was opened to delete it; where the system
  // refuses, it stays.
  MarkGone(copy_.Get(), true);
  copy_.Reset();
}

std::string FreshNameStamp() {
  // A name left by an earlier run of the same number is passed over.
  return std::to_string(::GetCurrentProcessId());
}

bool NameTaken(SysError error) {
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

SysError NoNameLeft() { return ERROR_CANNOT_MAKE; }

SysError BeyondSizeLimit(std::uint64_t) { return 0; }

// The file is held shut while it is written: no one appends meanwhile.
bool CutsFirst() { return true; }

}  // namespace mscut::platform
