// The steps of a rewrite on Windows. The file is shut against writers from
// OpenTarget() on, others only reading it while its bytes are read, and shut
// against everyone once it is to be written where it stands; it is let go
// only for the move that replaces it.
#include <aclapi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/replace_steps.h"
#include "platform/windows_support.h"

namespace mscut::platform {

namespace {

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

// The longest name a folder takes, in UTF-16 units. A name beside a file is
// cut to the limit by the bytes of its UTF-8, never fewer than its units of
// UTF-16, so it fits.
constexpr std::size_t kNameLimit = 255;

// Closes a file of mscut's own and removes it, if it has one.
void Discard(OwnedHandle& handle, std::string& name) {
  handle.Reset();
  if (!name.empty()) ::DeleteFileW(ToWide(name).c_str());
  name.clear();
}

bool Gone(SysError error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.volume == b.volume && a.index == b.index;
}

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
// under a fresh name returned in `name`, with the access rules of `rules`
// (nullptr: the folder's). In place when the folder takes no new file.
Step CreateBeside(const std::string& path, const char* what, DWORD access,
                  SECURITY_ATTRIBUTES* rules, OwnedHandle& handle, std::string& name) {
  const std::size_t separator = path.find_last_of('\\');
  if (separator == std::string::npos) return Step::InPlace();
  const std::string folder = path.substr(0, separator + 1);
  const std::string base = path.substr(separator + 1);
  const SysError error = UnderFreshName(base, kNameLimit, what, [&](const std::string& candidate) {
    std::string full = folder + candidate;
    // Hidden while it is there: it is mscut's own, not the user's.
    HANDLE file = ::CreateFileW(ToWide(full).c_str(), access, 0, rules, CREATE_NEW,
                                FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return LastError();
    handle.Reset(file);
    name = std::move(full);
    return SysError{0};
  });
  if (error == 0) return Step::Done();
  if (error == ERROR_ACCESS_DENIED) return Step::InPlace();
  return Step::Fail(ReplaceStage::kCreate, error);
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
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    OwnedHandle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, user_.data(), size, &size))
      return nullptr;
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

// The first `size` bytes of one file over the start of another. A file that
// ends before them is ERROR_HANDLE_EOF.
SysError CopyBytes(HANDLE from, HANDLE to, std::uint64_t size) {
  if (!Seek(from, 0) || !Seek(to, 0)) return LastError();
  std::vector<char> buffer(std::size_t{1} << 20);
  while (size != 0) {
    std::size_t got = 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
    if (SysError error = ReadSome(from, buffer.data(), want, got)) return error;
    if (got == 0) return ERROR_HANDLE_EOF;
    if (SysError error = WriteAll(to, buffer.data(), got)) return error;
    size -= got;
  }
  return 0;
}

// Cuts an open file at `size`, or makes it that long.
SysError SetEnd(HANDLE file, std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end)) return LastError();
  return 0;
}

// A file's first `size` bytes, read on from its start. `steps` says whether
// they changed while read; none for a copy of mscut's own.
class BytesFrom final : public OldBytes {
 public:
  BytesFrom(HANDLE file, std::uint64_t size, ReplaceSteps* steps)
      : file_(file), size_(size), steps_(steps) {}
  std::uint64_t Size() const override { return size_; }
  SysError Read(char* buffer, std::size_t n, std::size_t& got) override {
    if (!started_) {
      if (!Seek(file_, 0)) return LastError();
      started_ = true;
    }
    if (SysError error = ReadSome(file_, buffer, n, got)) return error;
    taken_ += got;
    return 0;
  }
  SysError ReadAt(std::uint64_t at, char* buffer, std::size_t n, std::size_t& got) override {
    // Read() goes on from where it stood.
    if (!Seek(file_, at)) return LastError();
    const SysError error = ReadSome(file_, buffer, n, got);
    if (!Seek(file_, taken_) && error == 0) return LastError();
    return error;
  }
  bool End() override { return steps_ == nullptr || steps_->StillAsRead(); }
  std::uint64_t Taken() const override { return taken_; }

 private:
  HANDLE file_;
  std::uint64_t size_;
  ReplaceSteps* steps_;
  bool started_ = false;
  std::uint64_t taken_ = 0;
};

// Opens the entry by its name into `target`, and checks that it still is the
// file as it was read: kChanged when it is gone or another, kCreate when the
// system refuses. `info` is the file's as opened.
Step OpenAsRead(const std::wstring& name, DWORD access, DWORD share, const FileIdentity& expected,
                OwnedHandle& target, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE file = ::CreateFileW(name.c_str(), access, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const SysError error = LastError();
    if (Gone(error)) return Step::Fail(ReplaceStage::kChanged, 0);
    return Step::Fail(ReplaceStage::kCreate, error);
  }
  target.Reset(file);
  FileIdentity now;
  if (SysError error = InfoOf(file, info, now)) return Step::Fail(ReplaceStage::kCreate, error);
  if (now != expected) return Step::Fail(ReplaceStage::kChanged, 0);
  return Step::Done();
}

}  // namespace

ReplaceSteps::~ReplaceSteps() {
  target_.Reset();
  Discard(temporary_, temporary_name_);
  Discard(copy_, copy_name_);
}

bool ReplaceSteps::StillAsRead() {
  BY_HANDLE_FILE_INFORMATION info{};
  FileIdentity now;
  return EntryInfo(ToWide(file_.OwnPath()), info, now) == 0 && now == expected_;
}

Step ReplaceSteps::OpenTarget() {
  target_.Reset();
  const std::wstring name = ToWide(file_.OwnPath());
  // A file removed or replaced since it was read is not written, whatever
  // now stands under its name.
  BY_HANDLE_FILE_INFORMATION info{};
  FileIdentity now;
  if (SysError error = EntryInfo(name, info, now)) {
    if (Gone(error)) return Step::Fail(ReplaceStage::kChanged, 0);
    return Step::Fail(ReplaceStage::kCreate, error);
  }
  if (!SameFile(now, expected_)) return Step::Fail(ReplaceStage::kChanged, 0);
  if ((info.dwFileAttributes & (kRefusedAttributes | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return Step::Fail(ReplaceStage::kCreate, ERROR_ACCESS_DENIED);

  // No one writes the file from here, not even once its reading is over;
  // others may still read it along with the held file's handle. Held shut,
  // the file can change no more: it must be just as it was read.
  if (Step step =
          OpenAsRead(name, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, expected_, target_, info);
      !step.Ok()) {
    return step;
  }
  old_size_ = expected_.size;
  links_ = info.nNumberOfLinks;
  attributes_ = info.dwFileAttributes;
  return Step::Done();
}

bool ReplaceSteps::CanRename() {
  // A move would split hard links apart, and would leave an encrypted file's
  // content in the clear: such files are written where they stand.
  return links_ == 1 && (attributes_ & FILE_ATTRIBUTE_ENCRYPTED) == 0;
}

Step ReplaceSteps::CreateTemporary() {
  return CreateBeside(file_.OwnPath(), "", GENERIC_WRITE | READ_CONTROL, nullptr, temporary_,
                      temporary_name_);
}

Step ReplaceSteps::KeepOwner() {
  // A file with rules of its own is written where it stands, and keeps them.
  if (!SameSecurity(target_.Get(), temporary_.Get())) {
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
  // creation time goes with them.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(target_.Get(), &info))
    return Step::Fail(ReplaceStage::kWrite, LastError());
  FILE_BASIC_INFO basic{};
  basic.CreationTime.LowPart = info.ftCreationTime.dwLowDateTime;
  basic.CreationTime.HighPart = static_cast<LONG>(info.ftCreationTime.dwHighDateTime);
  basic.FileAttributes = info.dwFileAttributes & kSettableAttributes;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(temporary_.Get(), FileBasicInfo, &basic, sizeof basic))
    return Step::Fail(ReplaceStage::kWrite, LastError());
  return Step::Done();
}

Step ReplaceSteps::FlushTemporary() {
  if (!::FlushFileBuffers(temporary_.Get())) return Step::Fail(ReplaceStage::kWrite, LastError());
  return Step::Done();
}

Step ReplaceSteps::NameTemporary() {
  // It has had its name since it was made; an open handle would stop the move.
  temporary_.Reset();
  return Step::Done();
}

Step ReplaceSteps::RenameOver() {
  // An open handle would stop the move too: the file is let go just before.
  target_.Reset();
  if (!::MoveFileExW(ToWide(temporary_name_).c_str(), ToWide(file_.OwnPath()).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const SysError error = LastError();
    Discard(temporary_, temporary_name_);
    // Someone holds the file open without reading it, or opened it in the
    // moment it was not ours: it is written where it stands, if they let us.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) return Step::InPlace();
    return Step::Fail(ReplaceStage::kCreate, error);
  }
  temporary_name_.clear();
  return Step::Done();
}

// The move was written through to the disk.
void ReplaceSteps::FlushFolder() {}

Step ReplaceSteps::HoldForWriting() {
  // The reading is over, and the file is opened anew to be written, ours
  // alone: no one reads or writes it while it changes. Let go in between
  // (and for a move that did not happen), it must still be the file that
  // was read.
  file_.LetGo();
  target_.Reset();
  BY_HANDLE_FILE_INFORMATION info{};
  return OpenAsRead(ToWide(file_.OwnPath()), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0,
                    expected_, target_, info);
}

Step ReplaceSteps::MakeFromFile(NewContent& content, NewBytes& out) {
  BytesFrom old(target_.Get(), old_size_, this);
  if (!content.Make(old, out)) return Step::Fail(ReplaceStage::kAbandoned, 0);
  return Step::Done();
}

// The file is opened to be written with no sharing at all: another run
// cannot open it meanwhile, and fails to load it.
bool ReplaceSteps::AnotherRunWrites() { return false; }

// Copies are not looked for by a later run here yet.
bool ReplaceSteps::FindCopy(SysError& error) {
  error = 0;
  return false;
}

std::string ReplaceSteps::CopyPath() const { return copy_name_; }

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
  if (SysError error = rules.Error()) return Step::Fail(ReplaceStage::kCreate, error);
  // Read back, should the old bytes have to be put back; removed through
  // its own handle, whatever the file's rules let the user do.
  Step made = CreateBeside(file_.OwnPath(), "old-", GENERIC_READ | GENERIC_WRITE | DELETE,
                           rules.Attributes(), copy_, copy_name_);
  if (made.InPlaceInstead()) return Step::Done();  // a folder that takes no copy
  if (!made.Ok()) return made;
  copy_ours_ = true;
  copy_size_ = old_size_;
  if (SysError error = CopyBytes(target_.Get(), copy_.Get(), old_size_)) {
    // A file that ends before its old size was cut by someone else.
    if (error == ERROR_HANDLE_EOF) return Step::Fail(ReplaceStage::kChanged, 0);
    return Step::Fail(ReplaceStage::kWrite, error);
  }
  if (!::FlushFileBuffers(copy_.Get())) return Step::Fail(ReplaceStage::kWrite, LastError());
  return Step::Done();
}

// Nothing that a write clears is kept on Windows.
SysError ReplaceSteps::NotePrivileges() { return 0; }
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
  // Through its own handle, which was opened to delete it.
  FILE_DISPOSITION_INFO gone{};
  gone.DeleteFile = TRUE;
  const bool removed =
      ::SetFileInformationByHandle(copy_.Get(), FileDispositionInfo, &gone, sizeof gone) != 0;
  copy_.Reset();
  if (!removed) ::DeleteFileW(ToWide(copy_name_).c_str());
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
