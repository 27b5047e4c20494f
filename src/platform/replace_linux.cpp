// The steps of a rewrite on Linux.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "platform/linux_support.h"
#include "platform/replace_steps.h"

namespace mscut::platform {

namespace {

// Whether /proc/self/fd names this process's descriptors: it is missing
// where no /proc is mounted (a chroot, a small container).
bool HaveProcFd() {
  struct stat st {};
  return ::stat("/proc/self/fd", &st) == 0;
}

// A folder or file system that takes no new file.
bool Refused(SysError error) { return error == EACCES || error == EPERM || error == EROFS; }

std::size_t NameLimit(int folder) {
  struct statfs fs {};
  return ::fstatfs(folder, &fs) == 0 && fs.f_namelen > 0 ? static_cast<std::size_t>(fs.f_namelen)
                                                         : 255;
}

// False for a folder that keeps every name it is given (append-only) or
// takes none (immutable): a rename or a copy there could not be undone.
// Asked of the folder's own entry, which needs no right to read the folder;
// where the system does not tell, of the folder opened for reading; and
// where that cannot be, no name is made in it that might stay for good.
bool FolderRemovesNames(int folder) {
  constexpr auto kKeeps = static_cast<std::uint64_t>(STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE);
  struct statx st {};
  if (::statx(folder, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &st) == 0 &&
      (st.stx_attributes_mask & kKeeps) == kKeeps) {
    return (st.stx_attributes & kKeeps) == 0;
  }
  OwnedHandle dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int flags = 0;
  if (dir.Get() < 0) return false;
  if (::ioctl(dir.Get(), FS_IOC_GETFLAGS, &flags) != 0) return true;  // no such flags here
  return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) == 0;
}

// An unnamed file in the folder, for content that gets a name only once it
// is whole; -1 with errno set where the system makes none.
int CreateUnnamed(int folder, int access) {
  // Without /proc an unnamed file can be named only with the privilege to
  // open any file by its descriptor.
  if (!HaveProcFd() && ::geteuid() != 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::openat(folder, ".", O_TMPFILE | access | O_CLOEXEC, 0600);
}

bool NoUnnamedFiles(SysError error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// Makes a file beside `base` for new bytes: unnamed where the system can,
// else under a fresh name, returned in `name`. Open for writing, and for
// reading too with `readable`.
Step CreateBeside(int folder, const std::string& base, const char* what, bool readable,
                  OwnedHandle& handle, std::string& name) {
  const int access = readable ? O_RDWR : O_WRONLY;
  int fd = CreateUnnamed(folder, access);
  if (fd >= 0) {
    handle.Reset(fd);
    return Step::Done();
  }
  if (Refused(errno)) return Step::InPlace();
  if (!NoUnnamedFiles(errno)) return Step::Fail(ReplaceOutcome::kCreate, errno);
  const SysError error =
      UnderFreshName(base, NameLimit(folder), what, [&](const std::string& candidate) {
        const int made = ::openat(folder, candidate.c_str(),
                                  access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (made < 0) return errno;
        handle.Reset(made);
        name = candidate;
        return 0;
      });
  if (error == 0) return Step::Done();
  if (Refused(error)) return Step::InPlace();
  return Step::Fail(ReplaceOutcome::kCreate, error);
}

// Gives an unnamed file the name `name` in the folder, which no other file
// may have: 0, or the system's error (EEXIST where the name is taken).
SysError LinkUnnamed(int fd, int folder, const std::string& name) {
  // By descriptor where the process may (no /proc needed), else through
  // /proc.
  if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST || !HaveProcFd()) return errno;
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, self, folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Gives an unnamed file a fresh name in the folder.
Step NameBesideFile(int folder, int fd, const std::string& base, const char* what,
                    std::string& name) {
  const SysError error =
      UnderFreshName(base, NameLimit(folder), what, [&](const std::string& candidate) {
        if (SysError linked = LinkUnnamed(fd, folder, candidate)) return linked;
        name = candidate;
        return 0;
      });
  if (error != 0) return Step::Fail(ReplaceOutcome::kCreate, error);
  return Step::Done();
}

SysError FlushFolderOf(int folder) {
  OwnedHandle dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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

// Copies `size` bytes from offset `from_at` of one file to offset `to_at`
// of another.
Copied CopyBytes(int from, int to, std::uint64_t size, off_t from_at = 0, off_t to_at = 0) {
  off_t in = from_at, out = to_at;
  const off_t end = from_at + static_cast<off_t>(size);
  while (in < end) {
    ssize_t n = ::copy_file_range(
        from, &in, to, &out,
        std::min<std::uint64_t>(static_cast<std::uint64_t>(end - in), kMaxTransfer), 0);
    if (n > 0) continue;
    if (n == 0) return {0, true};
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
      return {errno, false};
    // Where the kernel cannot copy between these files: through a buffer.
    std::vector<char> buffer(std::size_t{1} << 20);
    while (in < end) {
      std::size_t got = 0;
      const auto want = static_cast<std::size_t>(
          std::min<std::uint64_t>(buffer.size(), static_cast<std::uint64_t>(end - in)));
      if (SysError error = ReadSome(from, buffer.data(), want, got, in)) return {error, false};
      if (got == 0) return {0, true};
      if (SysError error = WriteAll(to, buffer.data(), got, out)) return {error, false};
      in += static_cast<off_t>(got);
      out += static_cast<off_t>(got);
    }
  }
  return {};
}

constexpr char kCapability[] = "security.capability";

// The file's capabilities; empty where it has none.
std::string CapabilityOf(int fd) {
  char value[64];
  ssize_t n = ::fgetxattr(fd, kCapability, value, sizeof value);
  return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
}

// Whether this process may give a file of group `group` the set-group-ID
// bit: a member of that group may, and so may a process with the right to
// set it for any group (CAP_FSETID).
bool MaySetGroupId(int group) {
  if (static_cast<int>(::getegid()) == group) return true;
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
  if (count > 0 && ::getgroups(count, groups.data()) == count) {
    for (gid_t member : groups) {
      if (static_cast<int>(member) == group) return true;
    }
  }
  struct {
    std::uint32_t version = 0x20080522;  // _LINUX_CAPABILITY_VERSION_3
    int pid = 0;
  } header;
  struct {
    std::uint32_t effective, permitted, inheritable;
  } sets[2] = {};
  constexpr int kFsetid = 4;  // CAP_FSETID
  return ::syscall(SYS_capget, &header, sets) == 0 && (sets[0].effective & (1u << kFsetid)) != 0;
}

// Puts back what a write clears: the set-user-ID and set-group-ID bits and
// the capabilities.
SysError PutPrivilegesBack(int fd, unsigned mode, const std::string& capability) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if ((st.st_mode & 07777) != mode && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) return errno;
  if (!capability.empty() && CapabilityOf(fd) != capability &&
      ::fsetxattr(fd, kCapability, capability.data(), capability.size(), 0) != 0) {
    return errno;
  }
  return 0;
}

// A step that this file system does not take.
bool Unsupported(SysError error) {
  return error == ENOSYS || error == EOPNOTSUPP || error == ENOTTY || error == EPERM ||
         error == EINVAL;
}

// The inode flags that a file's owner or root may set, by today's masks of
// the file systems that keep them: the old common ones (sync, no dump, no
// access time, append-only, ...), data journalling (ext4 'j'), no copy on
// write and no compression (btrfs 'C', 'm'), direct access ('x'), and the
// project's inheritance. The rest the system sets itself (extents, inline
// data, encryption, verity).
constexpr int kSettableFlags = FS_FL_USER_MODIFIABLE | FS_JOURNAL_DATA_FL | FS_NOCOW_FL |
                               FS_NOCOMP_FL | FS_DAX_FL | FS_PROJINHERIT_FL;
// Of the extended flags, those that only tell what the file has.
constexpr unsigned kToldXflags = FS_XFLAG_HASATTR | FS_XFLAG_PREALLOC;

// The old file's inode flags and, where its file system keeps them, its
// extended flags and project id, given to the new file exactly: what the
// new one took from its folder and the old did not have goes. False where
// they cannot be given (the file system or the user does not set them):
// the file is then written in place, which keeps them.
bool KeepFlags(int from, int to) {
  int old_flags = 0, flags = 0;
  if (::ioctl(from, FS_IOC_GETFLAGS, &old_flags) == 0) {
    const int wanted = old_flags & kSettableFlags;
    if (::ioctl(to, FS_IOC_GETFLAGS, &flags) != 0) return wanted == 0;
    if ((flags & kSettableFlags) != wanted) {
      flags = (flags & ~kSettableFlags) | wanted;
      if (::ioctl(to, FS_IOC_SETFLAGS, &flags) != 0 || ::ioctl(to, FS_IOC_GETFLAGS, &flags) != 0 ||
          (flags & kSettableFlags) != wanted)
        return false;
    }
  }
  struct fsxattr old {};
  struct fsxattr now {};
  if (::ioctl(from, FS_IOC_FSGETXATTR, &old) != 0) return true;  // none kept here
  if (::ioctl(to, FS_IOC_FSGETXATTR, &now) != 0) return false;
  auto same = [&old](const struct fsxattr& x) {
    return (x.fsx_xflags & ~kToldXflags) == (old.fsx_xflags & ~kToldXflags) &&
           x.fsx_projid == old.fsx_projid;
  };
  if (same(now)) return true;
  now.fsx_xflags = (old.fsx_xflags & ~kToldXflags) | (now.fsx_xflags & kToldXflags);
  now.fsx_projid = old.fsx_projid;
  return ::ioctl(to, FS_IOC_FSSETXATTR, &now) == 0 && ::ioctl(to, FS_IOC_FSGETXATTR, &now) == 0 &&
         same(now);
}

constexpr long kOverlaySuperMagic = 0x794c7630;

// The byte that a run holds locked while it writes the file in place: far
// past any file's end, where no other program locks.
struct flock RunLock(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = std::numeric_limits<off_t>::max() - 1;
  lock.l_len = 1;
  return lock;
}

// The home folder of the user that the run runs as, from the password
// database; empty where it names none.
std::string HomeOf(uid_t uid) {
  std::string home;
  FILE* f = std::fopen("/etc/passwd", "re");
  if (f == nullptr) return home;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // name:password:uid:gid:comment:home:shell
    std::string fields[7];
    std::size_t count = 0;
    for (const char* p = line; *p != '\0' && *p != '\n' && count < 7; ++p) {
      if (*p == ':') {
        ++count;
      } else {
        fields[count] += *p;
      }
    }
    char* end = nullptr;
    if (count >= 5 && !fields[2].empty() && std::strtoul(fields[2].c_str(), &end, 10) == uid &&
        *end == '\0') {
      home = fields[5];
      break;
    }
  }
  std::fclose(f);
  return home;
}

// Folder `name` in `parent`, made first with `create`: only one that is the
// user's own, written by no one else, and no link.
OwnedHandle OwnFolderIn(int parent, const char* name, bool create) {
  if (create) ::mkdirat(parent, name, 0700);
  OwnedHandle folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (folder &&
      (::fstat(folder.Get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)) {
    errno = EPERM;
    return {};
  }
  return folder;
}

// The user's own folder for copies of old bytes whose file's folder takes
// none, on a disk that outlives a restart: their cache folder, else one of
// their own in /var/tmp. Its path goes in `path`.
OwnedHandle OwnCopyFolder(bool create, std::string& path) {
  const uid_t uid = ::geteuid();
  const std::string home = HomeOf(uid);
  if (!home.empty() && home.front() == '/') {
    OwnedHandle at(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    OwnedHandle cache = at ? OwnFolderIn(at.Get(), ".cache", create) : OwnedHandle();
    OwnedHandle own = cache ? OwnFolderIn(cache.Get(), "mscut", create) : OwnedHandle();
    if (own) {
      path = (home == "/" ? "" : home) + "/.cache/mscut";
      return own;
    }
  }
  OwnedHandle tmp(::open("/var/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string name = "mscut-" + std::to_string(uid);
  OwnedHandle own = tmp ? OwnFolderIn(tmp.Get(), name.c_str(), create) : OwnedHandle();
  if (own) path = "/var/tmp/" + name;
  return own;
}

}  // namespace

ReplaceSteps::~ReplaceSteps() {
  target_.Reset();
  temporary_.Reset();
  copy_.Reset();
  if (!temporary_name_.empty()) ::unlinkat(file_.Folder(), temporary_name_.c_str(), 0);
  if (copy_ours_ && !copy_name_.empty()) {
    ::unlinkat(copy_folder_.Get(), copy_name_.c_str(), 0);
    FlushFolderOf(copy_folder_.Get());
  }
}

bool ReplaceSteps::StillAsRead() {
  struct stat st {};
  if (!file_.HasFolder()) return ::fstat(file_.Handle(), &st) == 0 && IdentityOf(st) == expected_;
  return ::fstatat(file_.Folder(), file_.EntryName().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         IdentityOf(st) == expected_;
}

Step ReplaceSteps::OpenTarget() {
  const FileIdentity& was = file_.Identity();
  auto same_file = [&was](const struct stat& st) {
    return S_ISREG(st.st_mode) && IdentityOf(st).SameFileAs(was);
  };
  const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  char self[64];
  int fd = -1;
  struct stat st {};
  if (file_.HasFolder()) {
    const int folder = file_.Folder();
    const char* name = file_.EntryName().c_str();
    // The entry itself first, opened for no use: a device or a FIFO that
    // took the file's place is never opened for writing, which alone can
    // act on it. A file rotated away, removed or replaced since it was read
    // is not written, whatever now stands under its name.
    OwnedHandle entry(::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.Get() < 0) {
      if (errno == ENOENT || errno == ELOOP) return Step::Changed();
      return Step::Fail(ReplaceOutcome::kCreate, errno);
    }
    if (::fstat(entry.Get(), &st) != 0) return Step::Fail(ReplaceOutcome::kCreate, errno);
    if (!same_file(st)) return Step::Changed();
    if (HaveProcFd()) {
      // That same file, opened anew for writing.
      std::snprintf(self, sizeof self, "/proc/self/fd/%d", entry.Get());
      fd = OpenLetGo([&] { return ::open(self, flags); });
    } else {
      fd = OpenLetGo([&] { return ::openat(folder, name, flags | O_NOFOLLOW); });
      if (fd < 0 && (errno == ENOENT || errno == ELOOP)) return Step::Changed();
    }
  } else {
    // Reached through a link of the system's own: the file is opened anew
    // through the descriptor that reads it.
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", file_.Handle());
    fd = OpenLetGo([&] { return ::open(self, flags); });
  }
  if (fd < 0) return Step::Fail(ReplaceOutcome::kCreate, errno);
  target_.Reset(fd);
  if (::fstat(fd, &st) != 0) return Step::Fail(ReplaceOutcome::kCreate, errno);
  if (!same_file(st)) return Step::Changed();
  // On an overlay, the first open for writing copies a file of a lower
  // layer up, which sets its change time: that is no change of the file.
  struct statfs fs {};
  const FileIdentity now = IdentityOf(st);
  if (now != expected_ && now.size == expected_.size && now.modified == expected_.modified &&
      ::fstatfs(fd, &fs) == 0 && fs.f_type == kOverlaySuperMagic) {
    expected_.changed = now.changed;
    file_.TakeOwnChange(now.changed);
  }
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
  return file_.HasFolder() && links_ == 1 && FolderRemovesNames(file_.Folder());
}

Step ReplaceSteps::CreateTemporary() {
  return CreateBeside(file_.Folder(), file_.EntryName(), "", false, temporary_, temporary_name_);
}

Step ReplaceSteps::KeepOwner() {
  struct stat st {};
  if (::fstat(temporary_.Get(), &st) != 0) return Step::Fail(ReplaceOutcome::kWrite, errno);
  if ((static_cast<int>(st.st_uid) != owner_ || static_cast<int>(st.st_gid) != group_) &&
      ::fchown(temporary_.Get(), static_cast<uid_t>(owner_), static_cast<gid_t>(group_)) != 0) {
    return Step::InPlace();
  }
  return Step::Done();
}

SysError ReplaceSteps::AppendToTemporary(const char* data, std::size_t size) {
  return WriteAll(temporary_.Get(), data, size);
}

Step ReplaceSteps::KeepAttributes() {
  const int from = file_.Handle(), to = temporary_.Get();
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
  if (!KeepFlags(from, to)) return Step::InPlace();
  // Last, after the last write and the owner, either of which would clear
  // the set-user-ID and set-group-ID bits. A file system without modes may
  // already give the right one.
  if (::fchmod(to, static_cast<mode_t>(mode_)) != 0) {
    const SysError error = errno;
    struct stat st {};
    if (::fstat(to, &st) == 0 && (st.st_mode & 07777) == mode_) return Step::Done();
    if (Unsupported(error)) return Step::InPlace();
    return Step::Fail(ReplaceOutcome::kWrite, error);
  }
  // The system drops a set-group-ID bit that the user may not give without
  // a word: the file goes in place, where it is refused untouched.
  struct stat st {};
  if (::fstat(to, &st) == 0 && (st.st_mode & 07777) != mode_) return Step::InPlace();
  return Step::Done();
}

Step ReplaceSteps::FlushTemporary() {
  if (::fsync(temporary_.Get()) != 0) return Step::Fail(ReplaceOutcome::kWrite, errno);
  return Step::Done();
}

Step ReplaceSteps::NameTemporary() {
  if (!temporary_name_.empty()) return Step::Done();
  return NameBesideFile(file_.Folder(), temporary_.Get(), file_.EntryName(), "", temporary_name_);
}

Step ReplaceSteps::RenameOver() {
  const int folder = file_.Folder();
  if (::renameat(folder, temporary_name_.c_str(), folder, file_.EntryName().c_str()) != 0) {
    const SysError error = errno;
    ::unlinkat(folder, temporary_name_.c_str(), 0);
    temporary_name_.clear();
    // A file that is a mount point of its own cannot be renamed over.
    if (error == EBUSY || error == EXDEV) return Step::InPlace();
    return Step::Fail(ReplaceOutcome::kCreate, error);
  }
  temporary_name_.clear();
  return Step::Done();
}

void ReplaceSteps::FlushFolder() { FlushFolderOf(file_.Folder()); }

Step ReplaceSteps::HoldForWriting() {
  // The copy of the old bytes would not fit under a file size limit.
  if (SysError error = BeyondSizeLimit(old_size_)) return Step::Fail(ReplaceOutcome::kWrite, error);
  // The run's hold on the file, which the system lets go when the run ends
  // however it ends: another run that finds it held leaves the file alone.
  // A file system without such locks holds none.
  struct flock lock = RunLock(F_WRLCK);
  if (::fcntl(target_.Get(), F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES))
    return Step::Fail(ReplaceOutcome::kBusy, 0);
  if (!StillAsRead()) return Step::Changed();
  return Step::Done();
}

// A run's hold keeps no one from opening the file here: MendEarlierRun()
// tells it once the file is open.
bool AnotherRunHolds(const std::string&) { return false; }

bool ReplaceSteps::AnotherRunWrites() {
  struct flock lock = RunLock(F_RDLCK);
  return ::fcntl(file_.Handle(), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

SysError ReplaceSteps::ClaimGrowth(std::uint64_t size) {
  if (::fallocate(target_.Get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(old_size_),
                  static_cast<off_t>(size - old_size_)) != 0 &&
      errno != EOPNOTSUPP) {
    return errno;
  }
  return 0;
}

SysError ReplaceSteps::TargetIdentity(FileIdentity& identity) {
  struct stat st {};
  if (::fstat(target_.Get(), &st) != 0) return errno;
  identity = IdentityOf(st);
  return 0;
}

Step ReplaceSteps::SaveCopy() {
  // A hole reads as NUL bytes: the file is no text, and its copy would take
  // room that the file does not.
  const int fd = file_.Handle();
  const off_t was = ::lseek(fd, 0, SEEK_CUR);
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  if (was >= 0) ::lseek(fd, was, SEEK_SET);
  // The end of a file that was cut meanwhile is no hole.
  if (!SizeIs(old_size_)) return Step::Changed();
  if (hole >= 0 && static_cast<std::uint64_t>(hole) < old_size_)
    return Step::Fail(ReplaceOutcome::kHole, 0);
  // Beside the file where its folder takes and drops a name; else in the
  // user's own folder, so that every byte written in place has a way back.
  if (file_.HasFolder() && FolderRemovesNames(file_.Folder())) {
    const Step made = CopyInto(file_.Folder(), CopyName(true));
    if (!made.InPlaceInstead()) return made;
  }
  OwnedHandle own = OwnCopyFolder(true, copy_folder_path_);
  if (!own) return Step::Fail(ReplaceOutcome::kCreate, errno);
  const Step made = CopyInto(own.Get(), CopyName(false));
  if (made.InPlaceInstead()) return Step::Fail(ReplaceOutcome::kCreate, EACCES);
  return made;
}

std::string ReplaceSteps::CopyName(bool beside) const {
  // Found again from the file alone: beside it by its inode, which stays
  // the same in its folder whatever the file is named; in the user's own
  // folder by its device too.
  char name[80];
  if (beside) {
    std::snprintf(name, sizeof name, ".mscut-old-%llu",
                  static_cast<unsigned long long>(expected_.index));
  } else {
    std::snprintf(name, sizeof name, "old-%llx-%llu",
                  static_cast<unsigned long long>(expected_.volume),
                  static_cast<unsigned long long>(expected_.index));
  }
  return name;
}

Step ReplaceSteps::CopyInto(int folder, const std::string& name) {
  // Room for the copy, and some to spare: a copy never fills the disk that
  // others write to. Claimed before a byte is copied.
  struct statvfs room {};
  if (::fstatvfs(folder, &room) == 0 && room.f_frsize != 0) {
    const std::uint64_t unit = room.f_frsize;
    const std::uint64_t spare =
        std::max<std::uint64_t>(std::uint64_t{1} << 20, room.f_blocks / 100 * unit);
    if (static_cast<std::uint64_t>(room.f_bavail) * unit < old_size_ + spare)
      return Step::Fail(ReplaceOutcome::kCreate, ENOSPC);
  }
  std::string part;
  // Under a name of its own until it is whole, where it cannot be unnamed:
  // one that the copy's name can never be taken for.
  Step made = CreateBeside(folder, file_.EntryName().empty() ? name : file_.EntryName(), "part-",
                           true, copy_, part);
  if (!made.Ok()) return made;
  copy_ours_ = true;
  copy_size_ = old_size_;
  copy_folder_.Reset(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  copy_name_ = part;  // removed with the run, whatever happens, until named
  if (old_size_ != 0 && ::fallocate(copy_.Get(), 0, 0, static_cast<off_t>(old_size_)) != 0 &&
      errno != EOPNOTSUPP) {
    return Step::Fail(ReplaceOutcome::kCreate, errno);
  }
  if (const Copied copied = CopyBytes(file_.Handle(), copy_.Get(), old_size_); !copied.Whole()) {
    // A file cut while it is copied was changed by another writer.
    if (copied.shorter) return Step::Changed();
    return Step::Fail(ReplaceOutcome::kCreate, copied.error);
  }
  if (::fsync(copy_.Get()) != 0) return Step::Fail(ReplaceOutcome::kCreate, errno);
  // Whole and on the disk: now it gets its name, which no other file may
  // have. One there already is another run's, which holds the file.
  if (part.empty()) {
    if (SysError error = LinkUnnamed(copy_.Get(), folder, name))
      return Step::Fail(error == EEXIST ? ReplaceOutcome::kBusy : ReplaceOutcome::kCreate, error);
  } else if (::renameat2(folder, part.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return Step::Fail(ReplaceOutcome::kBusy, 0);
    if (errno != EINVAL && errno != ENOSYS) return Step::Fail(ReplaceOutcome::kCreate, errno);
    // A file system that cannot rename without replacing: a second name,
    // then the first goes.
    if (::linkat(folder, part.c_str(), folder, name.c_str(), 0) != 0)
      return Step::Fail(errno == EEXIST ? ReplaceOutcome::kBusy : ReplaceOutcome::kCreate, errno);
    ::unlinkat(folder, part.c_str(), 0);
  }
  copy_name_ = name;
  FlushFolderOf(folder);
  return Step::Done();
}

bool ReplaceSteps::FindCopy(SysError& error) {
  error = 0;
  std::string own_path;
  OwnedHandle own = OwnCopyFolder(false, own_path);
  struct Place {
    int folder;
    std::string name;
    std::string path;
  };
  const Place places[] = {{file_.HasFolder() ? file_.Folder() : -1, CopyName(true), ""},
                          {own ? own.Get() : -1, CopyName(false), own_path}};
  for (const Place& place : places) {
    if (place.folder < 0) continue;
    const int fd =
        ::openat(place.folder, place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) continue;
    copy_folder_.Reset(::fcntl(place.folder, F_DUPFD_CLOEXEC, 0));
    copy_folder_path_ = place.path;
    copy_name_ = place.name;
    if (fd < 0) {
      error = errno;
      return false;
    }
    copy_.Reset(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      error = errno;
      return false;
    }
    // Only a copy that this user's run made is taken: mscut makes it
    // readable by that user alone.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      error = EPERM;
      return false;
    }
    // Another run's: it goes only once its old bytes are back (RemoveCopy),
    // never because this run ends.
    copy_size_ = static_cast<std::uint64_t>(st.st_size);
    copy_ours_ = false;
    return true;
  }
  copy_name_.clear();
  return false;
}

std::string ReplaceSteps::CopyPath() const {
  std::string folder = copy_folder_path_;
  if (folder.empty() && copy_folder_) {
    char self[64], path[4096];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", copy_folder_.Get());
    const ssize_t n = ::readlink(self, path, sizeof path);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof path)
      folder.assign(path, static_cast<std::size_t>(n));
  }
  if (folder.empty()) folder = ".";
  return folder == "/" ? "/" + copy_name_ : folder + "/" + copy_name_;
}

SysError ReplaceSteps::ReadCopyAt(std::uint64_t at, char* buffer, std::size_t size,
                                  std::size_t& got) {
  return ReadSome(copy_.Get(), buffer, size, got, static_cast<off_t>(at));
}

SysError ReplaceSteps::NotePrivileges() {
  const int fd = target_.Get();
  // A set-group-ID bit that the write clears goes back only for a member
  // of the file's group, or a process that may set it for any group: the
  // system would drop it without a word.
  if ((mode_ & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP) && !MaySetGroupId(group_)) return EPERM;
  // The capabilities that the write clears must be ones mscut may put back.
  capability_ = CapabilityOf(fd);
  if (!capability_.empty() &&
      ::fsetxattr(fd, kCapability, capability_.data(), capability_.size(), XATTR_REPLACE) != 0) {
    return errno;
  }
  return 0;
}

std::int64_t ReplaceSteps::SizeNow() {
  struct stat st {};
  return ::fstat(target_.Get(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

SysError ReplaceSteps::WriteAt(std::uint64_t at, const char* data, std::size_t size) {
  return WriteAll(target_.Get(), data, size, static_cast<off_t>(at));
}

SysError ReplaceSteps::ReadAt(std::uint64_t at, char* buffer, std::size_t size, std::size_t& got) {
  // Through the held file: the target is open for writing only.
  return ReadSome(file_.Handle(), buffer, size, got, static_cast<off_t>(at));
}

SysError ReplaceSteps::CutAt(std::uint64_t size) {
  return ::ftruncate(target_.Get(), static_cast<off_t>(size)) == 0 ? 0 : errno;
}

SysError ReplaceSteps::FlushTarget() { return ::fsync(target_.Get()) == 0 ? 0 : errno; }

SysError ReplaceSteps::KeepPrivileges() {
  return PutPrivilegesBack(target_.Get(), mode_, capability_);
}

void ReplaceSteps::DeleteCopy() {
  ::unlinkat(copy_folder_.Get(), copy_name_.c_str(), 0);
  FlushFolderOf(copy_folder_.Get());
}

std::string FreshNameStamp() {
  // Process numbers come round: the clock tells two runs of one number apart.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%ld-%lx", static_cast<long>(::getpid()),
                static_cast<unsigned long>(now.tv_nsec));
  return stamp;
}

bool NameTaken(SysError error) { return error == EEXIST; }

SysError NoNameLeft() { return EEXIST; }

SysError BeyondSizeLimit(std::uint64_t size) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      size > limit.rlim_cur) {
    return EFBIG;
  }
  return 0;
}

// Another writer may append meanwhile: the file is cut only once its new
// bytes are all written, so that appends are seen before the cut.
bool CutsFirst() { return false; }

}  // namespace mscut::platform
