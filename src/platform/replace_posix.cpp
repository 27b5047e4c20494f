// The steps of a rewrite on POSIX (tested on Linux).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/posix_support.h"
#include "platform/replace_steps.h"

namespace mscut::platform {

namespace {

int FdOf(std::intptr_t handle) { return static_cast<int>(handle); }

// A folder or file system that takes no new file.
bool Refused(SysError error) { return error == EACCES || error == EPERM || error == EROFS; }

void Close(std::intptr_t& handle) {
  if (handle >= 0) ::close(FdOf(handle));
  handle = -1;
}

// ".mscut-<what>-<process>-<clock>-<attempt>": unique enough, and every
// creation or link with it is exclusive.
std::string Suffix(const char* what, unsigned attempt) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char suffix[96];
  std::snprintf(suffix, sizeof suffix, ".mscut-%s%ld-%lx-%u", what, static_cast<long>(::getpid()),
                static_cast<unsigned long>(now.tv_nsec), attempt);
  return suffix;
}

std::size_t NameLimit(int folder) {
  struct statfs fs {};
  return ::fstatfs(folder, &fs) == 0 && fs.f_namelen > 0 ? static_cast<std::size_t>(fs.f_namelen)
                                                         : 255;
}

// False for a folder that keeps every name it is given (append-only) or
// takes none (immutable): a rename or a copy there could not be undone.
bool FolderRemovesNames(int folder) {
  Fd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int flags = 0;
  if (dir.Get() < 0 || ::ioctl(dir.Get(), FS_IOC_GETFLAGS, &flags) != 0) return true;
  return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) == 0;
}

// An unnamed file in the folder, for content that gets a name only once it
// is whole; -1 with errno set where the system makes none.
int CreateUnnamed(int folder) {
  // Without /proc an unnamed file can be named only with the privilege to
  // open any file by its descriptor.
  if (!HaveProcFd() && ::geteuid() != 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}

bool NoUnnamedFiles(SysError error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// Makes a file beside `base` for new bytes: unnamed where the system can,
// else under a fresh name, returned in `name`.
Step CreateBeside(int folder, const std::string& base, const char* what, std::intptr_t& handle,
                  std::string& name) {
  int fd = CreateUnnamed(folder);
  if (fd >= 0) {
    handle = fd;
    return Step::Done();
  }
  if (Refused(errno)) return Step::InPlace();
  if (!NoUnnamedFiles(errno)) return Step::Fail(ReplaceStage::kCreate, errno);
  for (unsigned attempt = 0;; ++attempt) {
    std::string candidate = NameBeside(base, Suffix(what, attempt), NameLimit(folder));
    fd = ::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    if (fd >= 0) {
      handle = fd;
      name = std::move(candidate);
      return Step::Done();
    }
    if (Refused(errno)) return Step::InPlace();
    if (errno != EEXIST || attempt > 100) return Step::Fail(ReplaceStage::kCreate, errno);
  }
}

// Gives an unnamed file a name in the folder.
Step NameBesideFile(int folder, int fd, const std::string& base, const char* what,
                    std::string& name) {
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  for (unsigned attempt = 0;; ++attempt) {
    std::string candidate = NameBeside(base, Suffix(what, attempt), NameLimit(folder));
    // By descriptor where the process may (no /proc needed), else through
    // /proc.
    int linked = ::linkat(fd, "", folder, candidate.c_str(), AT_EMPTY_PATH);
    if (linked != 0 && errno != EEXIST && HaveProcFd())
      linked = ::linkat(AT_FDCWD, self, folder, candidate.c_str(), AT_SYMLINK_FOLLOW);
    if (linked == 0) {
      name = std::move(candidate);
      return Step::Done();
    }
    if (errno != EEXIST || attempt > 100) return Step::Fail(ReplaceStage::kCreate, errno);
  }
}

SysError FlushFolderOf(int folder) {
  Fd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Some file systems refuse to sync a folder; the names are still there.
  if (dir.Get() >= 0) ::fsync(dir.Get());
  return 0;
}

// The names of a file's extended attributes; empty where it has none or
// its file system keeps none.
bool AttributeNames(int fd, std::vector<std::string>& names) {
  names.clear();
  ssize_t size = ::flistxattr(fd, nullptr, 0);
  if (size < 0) return errno == ENOTSUP;
  std::string list(static_cast<std::size_t>(size), '\0');
  size = ::flistxattr(fd, list.data(), list.size());
  if (size < 0) return false;
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    std::string name = list.c_str() + at;
    at += name.size() + 1;
    names.push_back(std::move(name));
  }
  return true;
}

SysError CopyBytes(int from, int to, std::uint64_t size) {
  off_t in = 0;
  while (static_cast<std::uint64_t>(in) < size) {
    ssize_t n = ::copy_file_range(from, &in, to, nullptr,
                                  std::min<std::uint64_t>(size - in, kMaxTransfer), 0);
    if (n > 0) continue;
    if (n == 0) return EIO;  // the file is shorter than it was
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
    // Where the kernel cannot copy between these files: through a buffer.
    std::vector<char> buffer(std::size_t{1} << 20);
    while (static_cast<std::uint64_t>(in) < size) {
      ssize_t got = ::pread(from, buffer.data(), buffer.size(), in);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return got < 0 ? errno : EIO;
      if (SysError error = WriteAll(to, buffer.data(), static_cast<std::size_t>(got))) return error;
      in += got;
    }
  }
  return 0;
}

}  // namespace

bool HaveProcFd() {
  struct stat st {};
  return ::stat("/proc/self/fd", &st) == 0;
}

ReplaceSteps::~ReplaceSteps() {
  Close(target_);
  Close(temporary_);
  Close(copy_);
  const int folder = FdOf(file_.folder_);
  if (!temporary_name_.empty()) ::unlinkat(folder, temporary_name_.c_str(), 0);
  if (!copy_name_.empty()) {
    ::unlinkat(folder, copy_name_.c_str(), 0);
    FlushFolderOf(folder);
  }
}

bool ReplaceSteps::StillAsRead() {
  struct stat st {};
  if (file_.folder_ < 0) return ::fstat(FdOf(file_.file_), &st) == 0 && IdentityOf(st) == expected_;
  return ::fstatat(FdOf(file_.folder_), file_.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         IdentityOf(st) == expected_;
}

Step ReplaceSteps::OpenTarget() {
  const FileIdentity& was = file_.identity_;
  auto same_file = [&was](const struct stat& st) {
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == was.volume &&
           static_cast<std::uint64_t>(st.st_ino) == was.index;
  };
  int fd = -1;
  struct stat st {};
  if (file_.folder_ >= 0) {
    // A file rotated away, removed or replaced since it was read is not
    // written, whatever now stands under its name.
    if (::fstatat(FdOf(file_.folder_), file_.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(st)) {
      return Step::Fail(ReplaceStage::kChanged, 0);
    }
    fd = ::openat(FdOf(file_.folder_), file_.name_.c_str(),
                  O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && (errno == ENOENT || errno == ELOOP)) return Step::Fail(ReplaceStage::kChanged, 0);
  } else {
    // Reached through a link of the system's own: the file is opened anew
    // through the descriptor that reads it.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", FdOf(file_.file_));
    fd = ::open(self, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) return Step::Fail(ReplaceStage::kCreate, errno);
  target_ = fd;
  if (::fstat(fd, &st) != 0) return Step::Fail(ReplaceStage::kCreate, errno);
  if (!same_file(st)) return Step::Fail(ReplaceStage::kChanged, 0);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  old_size_ = static_cast<std::uint64_t>(st.st_size);
  owner_ = static_cast<int>(st.st_uid);
  group_ = static_cast<int>(st.st_gid);
  mode_ = st.st_mode & 07777;
  links_ = static_cast<std::uint64_t>(st.st_nlink);
  return Step::Done();
}

bool ReplaceSteps::CanRename() {
  // A rename would split hard links apart.
  return file_.folder_ >= 0 && links_ == 1 && FolderRemovesNames(FdOf(file_.folder_));
}

Step ReplaceSteps::CreateTemporary() {
  return CreateBeside(FdOf(file_.folder_), file_.name_, "", temporary_, temporary_name_);
}

Step ReplaceSteps::KeepOwner() {
  struct stat st {};
  if (::fstat(FdOf(temporary_), &st) != 0) return Step::Fail(ReplaceStage::kWrite, errno);
  if ((static_cast<int>(st.st_uid) != owner_ || static_cast<int>(st.st_gid) != group_) &&
      ::fchown(FdOf(temporary_), static_cast<uid_t>(owner_), static_cast<gid_t>(group_)) != 0) {
    return Step::InPlace();
  }
  return Step::Done();
}

Step ReplaceSteps::WriteTemporary(const char* data, std::size_t size) {
  if (SysError error = WriteAll(FdOf(temporary_), data, size))
    return Step::Fail(ReplaceStage::kWrite, error);
  return Step::Done();
}

Step ReplaceSteps::KeepAttributes() {
  const int from = FdOf(file_.file_), to = FdOf(temporary_);
  std::vector<std::string> names, extra;
  if (!AttributeNames(from, names) || !AttributeNames(to, extra)) return Step::InPlace();
  std::string value;
  for (const std::string& name : names) {
    ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
    if (size < 0) return Step::InPlace();
    value.resize(static_cast<std::size_t>(size));
    size = ::fgetxattr(from, name.c_str(), value.data(), value.size());
    if (size < 0 ||
        ::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(size), 0) != 0)
      return Step::InPlace();
  }
  // What the new file took from its folder (a default access list) and the
  // old one did not have.
  for (const std::string& name : extra) {
    bool kept = false;
    for (const std::string& old : names) kept = kept || old == name;
    if (!kept && ::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) return Step::InPlace();
  }
  // Last, after the last write and the owner, either of which would clear
  // the set-user-ID and set-group-ID bits.
  if (::fchmod(to, static_cast<mode_t>(mode_)) != 0) return Step::Fail(ReplaceStage::kWrite, errno);
  return Step::Done();
}

Step ReplaceSteps::FlushTemporary() {
  if (::fsync(FdOf(temporary_)) != 0) return Step::Fail(ReplaceStage::kWrite, errno);
  return Step::Done();
}

Step ReplaceSteps::NameTemporary() {
  if (!temporary_name_.empty()) return Step::Done();
  return NameBesideFile(FdOf(file_.folder_), FdOf(temporary_), file_.name_, "", temporary_name_);
}

Step ReplaceSteps::RenameOver() {
  const int folder = FdOf(file_.folder_);
  if (::renameat(folder, temporary_name_.c_str(), folder, file_.name_.c_str()) != 0) {
    const SysError error = errno;
    ::unlinkat(folder, temporary_name_.c_str(), 0);
    temporary_name_.clear();
    // A file that is a mount point of its own cannot be renamed over.
    if (error == EBUSY || error == EXDEV) return Step::InPlace();
    return Step::Fail(ReplaceStage::kCreate, error);
  }
  temporary_name_.clear();
  return Step::Done();
}

void ReplaceSteps::FlushFolder() { FlushFolderOf(FdOf(file_.folder_)); }

Step ReplaceSteps::ClaimRoom(std::size_t size) {
  // A size limit fails here, before any byte changes, instead of part way.
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      (size > limit.rlim_cur || old_size_ > limit.rlim_cur)) {
    return Step::Fail(ReplaceStage::kWrite, EFBIG);
  }
  if (!StillAsRead()) return Step::Fail(ReplaceStage::kChanged, 0);
  if (size <= old_size_) return Step::Done();
  // Growth claimed without changing the size, so that a full disk fails
  // here too and a kill leaves the file's length as it was.
  if (::fallocate(FdOf(target_), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(old_size_),
                  static_cast<off_t>(size - old_size_)) != 0 &&
      errno != EOPNOTSUPP) {
    return Step::Fail(ReplaceStage::kWrite, errno);
  }
  // The claim changed the file's times; from here on the file is expected
  // as the claim left it.
  struct stat st {};
  if (::fstat(FdOf(target_), &st) != 0) return Step::Fail(ReplaceStage::kWrite, errno);
  expected_ = IdentityOf(st);
  return Step::Done();
}

Step ReplaceSteps::SaveCopy() {
  // Without a folder that both takes and removes a name, the copy could not
  // be made or would stay for good: the file is written without one.
  if (file_.folder_ < 0) return Step::Done();
  const int folder = FdOf(file_.folder_);
  if (!FolderRemovesNames(folder)) return Step::Done();
  Step made = CreateBeside(folder, file_.name_, "old-", copy_, copy_name_);
  if (made.in_place) return Step::Done();
  if (!made.Ok()) return made;
  if (SysError error = CopyBytes(FdOf(file_.file_), FdOf(copy_), old_size_))
    return Step::Fail(ReplaceStage::kWrite, error);
  if (::fsync(FdOf(copy_)) != 0) return Step::Fail(ReplaceStage::kWrite, errno);
  if (copy_name_.empty()) {
    if (Step named = NameBesideFile(folder, FdOf(copy_), file_.name_, "old-", copy_name_);
        !named.Ok()) {
      return named;
    }
  }
  FlushFolderOf(folder);
  return Step::Done();
}

Step ReplaceSteps::WriteInPlace(const char* data, std::size_t size) {
  const int fd = FdOf(target_);
  SysError error = WriteAll(fd, data, size, 0);
  if (error == 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (error != 0) {
    // The file may hold part of the new bytes: the copy of the old ones stays.
    copy_name_.clear();
    return Step::Fail(ReplaceStage::kWrite, error);
  }
  return Step::Done();
}

bool ReplaceSteps::RestoreCopy() {
  // Not yet: the copy stays for the user.
  copy_name_.clear();
  return false;
}

bool ReplaceSteps::RemoveCopy() {
  if (copy_name_.empty()) return true;
  const bool removed = ::unlinkat(FdOf(file_.folder_), copy_name_.c_str(), 0) == 0;
  copy_name_.clear();
  FlushFolderOf(FdOf(file_.folder_));
  return removed;
}

}  // namespace mscut::platform
