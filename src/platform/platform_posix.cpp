// The operating-system layer on POSIX (tested on Linux).
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/platform.h"

// The first byte of the executable's image, provided by the linker under
// this name.
extern "C" const char __executable_start;  // NOLINT(bugprone-reserved-identifier)

namespace mscut::platform {

namespace {

int g_argc = 0;
char** g_argv = nullptr;
bool g_closed[3] = {false, false, false};

// One read or write of at most this much: some systems refuse larger ones.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

int FdOf(StdStream stream) { return static_cast<int>(stream); }

SysError WriteAll(int fd, const char* data, std::size_t size) {
  while (size != 0) {
    ssize_t n = ::write(fd, data, std::min(size, kMaxTransfer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

SysError WriteAllAt(int fd, const char* data, std::size_t size, off_t offset) {
  while (size != 0) {
    ssize_t n = ::pwrite(fd, data, std::min(size, kMaxTransfer), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return 0;
}

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The error for an entry that mscut does not read or write: anything but a
// regular file.
SysError NotAFileError(const struct stat& st) { return S_ISDIR(st.st_mode) ? EISDIR : EOPNOTSUPP; }

// A name beside the file for the new content; unique enough, and every
// creation with it is exclusive.
std::string TemporaryName(const std::string& directory, const std::string& base, unsigned attempt) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".mscut-%ld-%lx-%u", static_cast<long>(::getpid()),
                static_cast<unsigned long>(now.tv_nsec), attempt);
  return directory + "/." + base + suffix;
}

void SyncDirectory(const std::string& directory) {
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename is done; a directory that cannot be synced (some file systems
  // refuse) still holds the new file.
  if (dir.Get() >= 0) ::fsync(dir.Get());
}

mode_t CurrentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// What became of writing through a temporary file.
enum class TempOutcome { kDone, kFailed, kUseInPlace };

struct TempResult {
  TempOutcome outcome;
  ReplaceResult failure;
};

// Writes the content to a new file in the target's directory, flushes it to
// disk and renames it over the target. The target is untouched on failure.
// `like` gives the permission bits, owner and group to keep, when `keep`.
TempResult WriteThroughTemporary(const std::string& target, const char* data, std::size_t size,
                                 bool keep, const struct stat& like) {
  const std::string directory = DirectoryOf(target);
  const std::string base = BaseName(target);
  // The old file's permission bits, or those of a file made anew.
  const mode_t mode = keep ? (like.st_mode & 07777) : (0666 & ~CurrentUmask());

  // An unnamed file first: a kill before the rename leaves nothing behind.
  Fd fd(::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  std::string named;  // the name of a temporary file that has one
  if (fd.Get() < 0) {
    if (errno == EACCES || errno == EPERM) return {TempOutcome::kUseInPlace, {}};
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return {TempOutcome::kFailed, {ReplaceStage::kCreate, errno}};
    }
    for (unsigned attempt = 0; fd.Get() < 0; ++attempt) {
      named = TemporaryName(directory, base, attempt);
      fd.Reset(::open(named.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (fd.Get() >= 0) break;
      if (errno == EACCES || errno == EPERM) return {TempOutcome::kUseInPlace, {}};
      if (errno != EEXIST || attempt > 100)
        return {TempOutcome::kFailed, {ReplaceStage::kCreate, errno}};
    }
  }
  auto discard = [&](TempOutcome outcome, ReplaceResult failure) {
    if (!named.empty()) ::unlink(named.c_str());
    return TempResult{outcome, failure};
  };

  if (keep) {
    struct stat now {};
    if (::fstat(fd.Get(), &now) != 0)
      return discard(TempOutcome::kFailed, {ReplaceStage::kWrite, errno});
    if ((now.st_uid != like.st_uid || now.st_gid != like.st_gid) &&
        ::fchown(fd.Get(), like.st_uid, like.st_gid) != 0) {
      // The owner cannot be kept: the file is written where it stands.
      return discard(TempOutcome::kUseInPlace, {});
    }
  }
  // After the owner: a change of owner clears the set-user-ID bit.
  if (::fchmod(fd.Get(), mode) != 0)
    return discard(TempOutcome::kFailed, {ReplaceStage::kWrite, errno});
  if (SysError error = WriteAll(fd.Get(), data, size))
    return discard(TempOutcome::kFailed, {ReplaceStage::kWrite, error});
  if (::fsync(fd.Get()) != 0) return discard(TempOutcome::kFailed, {ReplaceStage::kWrite, errno});

  if (named.empty()) {
    // Give the unnamed file a name, so that rename can put it in place. No
    // call gives an unnamed file a name that replaces an existing one, so a
    // kill between this link and the rename leaves the name behind: nothing
    // runs between the two calls, which keeps that window to a few
    // instructions.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd.Get());
    for (unsigned attempt = 0;; ++attempt) {
      std::string name = TemporaryName(directory, base, attempt);
      if (::linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        named = std::move(name);
        break;
      }
      if (errno != EEXIST || attempt > 100)
        return discard(TempOutcome::kFailed, {ReplaceStage::kCreate, errno});
    }
  }
  if (::rename(named.c_str(), target.c_str()) != 0) {
    // A file that is a mount point of its own cannot be replaced by rename.
    if (errno == EBUSY || errno == EXDEV) return discard(TempOutcome::kUseInPlace, {});
    return discard(TempOutcome::kFailed, {ReplaceStage::kCreate, errno});
  }
  SyncDirectory(directory);
  return {TempOutcome::kDone, {}};
}

// Writes the content over the regular file where it stands, through a
// descriptor open for writing. Space for any growth is claimed first, so that
// a full disk or a size limit fails before a byte changes.
ReplaceResult WriteInPlace(int fd, const struct stat& st, const char* data, std::size_t size) {
  if (static_cast<off_t>(size) > st.st_size) {
    if (::fallocate(fd, 0, st.st_size, static_cast<off_t>(size) - st.st_size) != 0 &&
        errno != EOPNOTSUPP) {
      return {ReplaceStage::kWrite, errno};
    }
  }
  if (SysError error = WriteAllAt(fd, data, size, 0)) return {ReplaceStage::kWrite, error};
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return {ReplaceStage::kWrite, errno};
  if (::fsync(fd) != 0) return {ReplaceStage::kWrite, errno};
  return {};
}

}  // namespace

void Startup(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
  // A closed standard stream would be taken by the next file opened, and a
  // message meant for the console would land in the user's file.
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      g_closed[fd] = true;
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) ::close(null);
    }
  }
  // A closed pipe is a failed write, reported like any other.
  ::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> Arguments() {
  std::vector<std::string> args;
  for (int i = 1; i < g_argc; ++i) {
    if (g_argv[i][0] != '\0') args.emplace_back(g_argv[i]);
  }
  return args;
}

std::string PathForMessage(const std::string& path) { return path; }

std::string FullPathForMessage(const std::string& path) {
  std::string joined;
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) joined = cwd;
    joined += '/';
  }
  joined += path;

  std::vector<std::string_view> parts;
  std::string_view rest(joined);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string full;
  for (std::string_view part : parts) {
    full += '/';
    full += part;
  }
  return full.empty() ? "/" : full;
}

std::string SystemErrorText(SysError error) {
  std::string text = std::strerror(error);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 0x20 || text.back() == '.'))
    text.pop_back();
  return text;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string ProgramName() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = n > 0 ? std::string(self, static_cast<std::size_t>(n))
                           : std::string(g_argc > 0 ? g_argv[0] : "");
  return BaseName(path);
}

std::uintptr_t ImageOffset(const void* address) {
  return reinterpret_cast<std::uintptr_t>(address) -
         reinterpret_cast<std::uintptr_t>(&__executable_start);
}

std::string ToConsoleCodePage(std::string_view text) { return std::string(text); }

// Blocks from this size on are mapped on their own, backed by large pages
// where the system has them, and grown by remapping instead of copying.
constexpr std::size_t kLargeBlock = std::size_t{4} << 20;

void* AllocateLarge(std::size_t size) {
  if (size < kLargeBlock) return std::malloc(size == 0 ? 1 : size);
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  // Advised whole, so that the mapping stays one piece that mremap can move.
  ::madvise(block, size, MADV_HUGEPAGE);
  return block;
}

void* ResizeLarge(void* block, std::size_t old_size, std::size_t new_size) {
  if (old_size < kLargeBlock && new_size < kLargeBlock)
    return std::realloc(block, new_size == 0 ? 1 : new_size);
  if (old_size >= kLargeBlock && new_size >= kLargeBlock) {
    void* moved = ::mremap(block, old_size, new_size, MREMAP_MAYMOVE);
    return moved == MAP_FAILED ? nullptr : moved;
  }
  void* fresh = AllocateLarge(new_size);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, block, std::min(old_size, new_size));
  FreeLarge(block, old_size);
  return fresh;
}

void FreeLarge(void* block, std::size_t size) {
  if (block == nullptr) return;
  if (size < kLargeBlock) {
    std::free(block);
  } else {
    ::munmap(block, size);
  }
}

namespace {

// The one mapped view whose lost pages the bus-error handler replaces.
struct Guarded {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  volatile sig_atomic_t lost = 0;
};
Guarded g_guarded;
struct sigaction g_default_bus {};
std::uintptr_t g_page = 4096;

// A mapped file that shrank: the pages past its new end are replaced by
// zeros, all the way to the view's end, and the view counts as lost. Any
// other bus error takes its default course once the handler is gone.
void OnBusError(int, siginfo_t* info, void*) {
  auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (g_guarded.begin <= at && at < g_guarded.end) {
    std::uintptr_t page = at & ~(g_page - 1);
    void* zeros = ::mmap(reinterpret_cast<void*>(page), g_guarded.end - page,
                         PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != MAP_FAILED) {
      g_guarded.lost = 1;
      return;
    }
  }
  ::sigaction(SIGBUS, &g_default_bus, nullptr);
}

std::int64_t WrittenAt(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

void MappedView::Release() {
  if (base_ == nullptr) return;
  if (g_guarded.begin == reinterpret_cast<std::uintptr_t>(base_)) {
    ::sigaction(SIGBUS, &g_default_bus, nullptr);
    g_guarded.begin = g_guarded.end = 0;
    g_guarded.lost = 0;
  }
  ::munmap(base_, length_);
  ::close(static_cast<int>(handle_));
  base_ = nullptr;
  handle_ = -1;
}

bool MappedView::Intact() const {
  if (base_ == nullptr) return true;
  if (g_guarded.begin == reinterpret_cast<std::uintptr_t>(base_) && g_guarded.lost) return false;
  struct stat st {};
  return ::fstat(static_cast<int>(handle_), &st) == 0 &&
         static_cast<std::uint64_t>(st.st_size) == size_ && WrittenAt(st) == written_;
}

SysError ReadFile::Map(std::uint64_t size, std::size_t slack, MappedView& view) {
  if (size == 0 || size > SIZE_MAX - slack - g_page || g_guarded.begin != 0) return EINVAL;
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return errno;
  g_page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t length = (static_cast<std::size_t>(size) + slack + g_page - 1) & ~(g_page - 1);
  // Room for the bytes and the slack first, then the file laid over its
  // start: slack past the file's last page is ordinary zeroed memory.
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return errno;
  if (::mmap(base, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED,
             static_cast<int>(handle_), 0) == MAP_FAILED) {
    SysError error = errno;
    ::munmap(base, length);
    return error;
  }
  int keep = ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 3);
  if (keep < 0) {
    SysError error = errno;
    ::munmap(base, length);
    return error;
  }
  ::madvise(base, static_cast<std::size_t>(size), MADV_SEQUENTIAL);

  struct sigaction guard {};
  guard.sa_sigaction = OnBusError;
  guard.sa_flags = SA_SIGINFO;
  sigemptyset(&guard.sa_mask);
  ::sigaction(SIGBUS, &guard, &g_default_bus);
  g_guarded.begin = reinterpret_cast<std::uintptr_t>(base);
  g_guarded.end = g_guarded.begin + length;
  g_guarded.lost = 0;

  view = MappedView();
  view.base_ = base;
  view.length_ = length;
  view.handle_ = keep;
  view.size_ = size;
  view.written_ = WrittenAt(st);
  return 0;
}

ReadFile::~ReadFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

SysError ReadFile::Open(const std::string& path) {
  // Only a regular file is read. A device or a FIFO has no whole content
  // that could be read and put back, and merely opening a device can act on
  // it (a tape rewinds, a watchdog arms): such an entry is refused before it
  // is opened, and once more after, in case it took the file's place between.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return NotAFileError(st);
  // Not blocking, on open or on read: neither a FIFO that took the file's
  // place nor a pseudo file that makes its readers wait may hang the run.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.Get() < 0) return errno;
  if (::fstat(fd.Get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return NotAFileError(st);
  handle_ = fd.Release();
  return 0;
}

SysError ReadFile::Size(std::uint64_t& size) {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return errno;
  size = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

SysError ReadFile::Read(char* buffer, std::size_t n, std::size_t& got) {
  for (;;) {
    ssize_t r = ::read(static_cast<int>(handle_), buffer, std::min(n, kMaxTransfer));
    if (r >= 0) {
      got = static_cast<std::size_t>(r);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

ReplaceResult ReplaceContent(const std::string& path, const char* data, std::size_t size) {
  // Only a regular file is written, as only one is read: a device or a FIFO
  // that took the file's place since it was read is left alone, unopened.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return {ReplaceStage::kCreate, NotAFileError(st)};
  // The file must be writable as it stands before anything is written.
  Fd probe(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (probe.Get() < 0) {
    if (errno != ENOENT) return {ReplaceStage::kCreate, errno};
    // The file vanished since it was read: it is made anew.
    struct stat none {};
    TempResult made = WriteThroughTemporary(path, data, size, false, none);
    if (made.outcome == TempOutcome::kUseInPlace) {
      Fd fresh(::open(path.c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
      if (fresh.Get() < 0) return {ReplaceStage::kCreate, errno};
      if (::fstat(fresh.Get(), &st) != 0) return {ReplaceStage::kCreate, errno};
      if (!S_ISREG(st.st_mode)) return {ReplaceStage::kCreate, NotAFileError(st)};
      return WriteInPlace(fresh.Get(), st, data, size);
    }
    return made.failure;
  }
  ::fcntl(probe.Get(), F_SETFL, ::fcntl(probe.Get(), F_GETFL) & ~O_NONBLOCK);
  if (::fstat(probe.Get(), &st) != 0) return {ReplaceStage::kCreate, errno};
  if (!S_ISREG(st.st_mode)) return {ReplaceStage::kCreate, NotAFileError(st)};

  // A rename would split hard links apart: such a file is written where it
  // stands.
  if (st.st_nlink == 1) {
    // A symbolic link stays a link: the file it leads to is replaced.
    char* resolved = ::realpath(path.c_str(), nullptr);
    std::string target = resolved != nullptr ? resolved : path;
    ::free(resolved);
    TempResult replaced = WriteThroughTemporary(target, data, size, true, st);
    if (replaced.outcome != TempOutcome::kUseInPlace) return replaced.failure;
  }
  return WriteInPlace(probe.Get(), st, data, size);
}

bool StdStreamOpen(StdStream stream) {
  int fd = FdOf(stream);
  struct stat st {};
  return !g_closed[fd] && ::fstat(fd, &st) == 0;
}

bool StdStreamIsConsole(StdStream stream) {
  struct stat st {};
  return ::fstat(FdOf(stream), &st) == 0 && S_ISCHR(st.st_mode);
}

SysError WriteStd(StdStream stream, const char* data, std::size_t size) {
  if (g_closed[FdOf(stream)]) return EBADF;
  return WriteAll(FdOf(stream), data, size);
}

SysError ReadStdInput(char* buffer, std::size_t n, std::size_t& got) {
  for (;;) {
    ssize_t r = ::read(FdOf(StdStream::kInput), buffer, n);
    if (r >= 0) {
      got = static_cast<std::size_t>(r);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

IoCode ToIoCode(SysError error) {
  switch (error) {
    case ENOENT:
      return {2, true};
    case ENOTDIR:
    case ENAMETOOLONG:
      return {3, true};
    case EMFILE:
    case ENFILE:
      return {4, true};
    case EACCES:
    case EPERM:
      return {5, true};
    case ENOSPC:
    case EDQUOT:
      return {101, true};
    default:
      return {error, false};
  }
}

void OfferUnhandledError(const void*) {}

}  // namespace mscut::platform
