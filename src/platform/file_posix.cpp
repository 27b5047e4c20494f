// Finding, naming and reading the file on POSIX (tested on Linux).
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/posix_support.h"

namespace mscut::platform {

namespace {

constexpr long kProcSuperMagic = 0x9fa0;
// The system's own limit on links followed in one path.
constexpr int kMaxLinks = 40;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The current folder's full path, however deep: the system's own answer
// where it can give one, otherwise found name by name from the folder up.
std::string CurrentFolder() {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.c_str();
    if (errno != ERANGE) break;
    buffer.resize(buffer.size() * 2);
  }
  std::string path;
  Fd here(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat at {};
  if (here.Get() < 0 || ::fstat(here.Get(), &at) != 0) return path;
  for (;;) {
    Fd parent(::openat(here.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat up {};
    if (parent.Get() < 0 || ::fstat(parent.Get(), &up) != 0) return path;
    if (SameFile(up, at)) return path.empty() ? "/" : path;
    DIR* entries = ::fdopendir(::dup(parent.Get()));
    if (entries == nullptr) return path;
    std::string name;
    while (dirent* entry = ::readdir(entries)) {
      std::string_view candidate = entry->d_name;
      if (candidate == "." || candidate == "..") continue;
      struct stat st {};
      if (::fstatat(parent.Get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          SameFile(st, at)) {
        name = entry->d_name;
        break;
      }
    }
    ::closedir(entries);
    if (name.empty()) return path;
    path.insert(0, name).insert(0, 1, '/');
    here.Reset(parent.Release());
    at = up;
  }
}

std::string ReadLinkAt(int folder, const char* name, std::size_t size_hint) {
  std::string target(size_hint + 1 < 256 ? 256 : size_hint + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(folder, name, target.data(), target.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The parts of a path worth a step: '.' and empty parts name no step.
std::vector<std::string_view> StepsOf(std::string_view path) {
  std::vector<std::string_view> steps;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (!part.empty() && part != ".") steps.push_back(part);
  }
  return steps;
}

// Puts a path's steps on a stack of steps still to take, its first on top.
void PushParts(std::string_view path, std::vector<std::string>& todo) {
  const std::vector<std::string_view> steps = StepsOf(path);
  todo.insert(todo.end(), steps.rbegin(), steps.rend());
}

// Finds the folder that holds the entry that a path names, following its
// symbolic links one by one, each from the folder that holds it, at any
// length. A link of the system's own (such as /proc/PID/root) is followed
// by the system, since its text does not say where it leads; when the path
// ends in one, no folder is found and `folder` stays closed.
SysError FindEntry(const std::string& path, Fd& folder, std::string& name) {
  Fd dir(::open(!path.empty() && path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) return errno;
  std::vector<std::string> todo;
  PushParts(path, todo);
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    const bool last = todo.empty();
    if (part == "..") {
      dir.Reset(::openat(dir.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (dir.Get() < 0) return errno;
      continue;
    }
    struct stat st {};
    if (::fstatat(dir.Get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return ELOOP;
      struct statfs fs {};
      if (::fstatfs(dir.Get(), &fs) == 0 && fs.f_type == kProcSuperMagic) {
        if (last) return 0;
        dir.Reset(::openat(dir.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.Get() < 0) return errno;
        continue;
      }
      const std::string target =
          ReadLinkAt(dir.Get(), part.c_str(), static_cast<std::size_t>(st.st_size));
      if (target.empty()) return errno != 0 ? errno : ENOENT;
      if (target[0] == '/') {
        dir.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.Get() < 0) return errno;
      }
      PushParts(target, todo);
      continue;
    }
    if (last) {
      folder.Reset(dir.Release());
      name = part;
      return 0;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    dir.Reset(::openat(dir.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.Get() < 0) return errno;
  }
  // A path of no steps (".", "/") names a folder, which the open refused.
  return EISDIR;
}

// The one mapped view whose lost pages the bus-error handler replaces. Read
// in the handler, so each is a lock-free atomic.
std::atomic<std::uintptr_t> g_guard_begin{0};
std::atomic<std::uintptr_t> g_guard_end{0};
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);
struct sigaction g_default_bus {};

// A mapped file that shrank: the pages past its new end are replaced by
// zeros, all the way to the view's end; the file's changed size tells the
// run. Any other bus error takes its default course once the handler is
// gone. mmap is not on POSIX's list of calls safe in a handler, but on Linux
// it is one system call that takes no lock in the process, so it cannot
// deadlock with the code it interrupts.
void OnBusError(int, siginfo_t* info, void*) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const std::uintptr_t begin = g_guard_begin.load(), end = g_guard_end.load();
  if (begin <= at && at < end) {
    const std::uintptr_t page = at & ~(static_cast<std::uintptr_t>(::getpagesize()) - 1);
    void* zeros = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != MAP_FAILED) return;
  }
  ::sigaction(SIGBUS, &g_default_bus, nullptr);
}

}  // namespace

std::string PathForMessage(const std::string& path) { return path; }

std::string FullPathForMessage(const std::string& path) {
  std::string joined;
  if (path.empty() || path[0] != '/') joined = CurrentFolder() + '/';
  joined += path;

  std::vector<std::string_view> parts;
  for (std::string_view part : StepsOf(joined)) {
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  }
  std::string full;
  for (std::string_view part : parts) {
    full += '/';
    full += part;
  }
  return full.empty() ? "/" : full;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void MappedView::Release() {
  if (base_ == nullptr) return;
  if (g_guard_begin.load() == reinterpret_cast<std::uintptr_t>(base_)) {
    ::sigaction(SIGBUS, &g_default_bus, nullptr);
    g_guard_begin.store(0);
    g_guard_end.store(0);
  }
  ::munmap(base_, length_);
  base_ = nullptr;
}

void HeldFile::Close() {
  if (file_ >= 0) ::close(static_cast<int>(file_));
  if (folder_ >= 0) ::close(static_cast<int>(folder_));
  file_ = folder_ = -1;
}

SysError HeldFile::Open(const std::string& path) {
  Close();
  path_ = path;
  // Only a regular file is read. A device or a FIFO has no whole content
  // that could be read and put back, and merely opening a device can act on
  // it (a tape rewinds, a watchdog arms): such an entry is refused before it
  // is opened, and once more after, in case it took the file's place between.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return NotAFileError(st);
  // The system's own open says what the path names, with every guard it
  // keeps (such as that against links planted in sticky folders). Not
  // blocking, on open or on read: neither a FIFO that took the file's place
  // nor a pseudo file that makes its readers wait may hang the run.
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.Get() < 0) return errno;
  if (::fstat(file.Get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return NotAFileError(st);
  Fd folder;
  std::string name;
  if (SysError error = FindEntry(path, folder, name)) return error;
  // The walk must end at that same file. One that ends elsewhere saw the
  // path changed after the open, and is not looked at again: a second open
  // would go wherever whoever changed it wants.
  struct stat entry {};
  if (folder.Get() >= 0 &&
      (::fstatat(folder.Get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
       !SameFile(entry, st))) {
    return kFileMoved;
  }
  identity_ = IdentityOf(st);
  file_ = file.Release();
  folder_ = folder.Release();
  name_ = std::move(name);
  return 0;
}

SysError HeldFile::Read(char* buffer, std::size_t n, std::size_t& got) {
  for (;;) {
    ssize_t r = ::read(static_cast<int>(file_), buffer, std::min(n, kMaxTransfer));
    if (r >= 0) {
      got = static_cast<std::size_t>(r);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

SysError HeldFile::Map(std::uint64_t size, std::size_t slack, MappedView& view) {
  const auto page = static_cast<std::uintptr_t>(::getpagesize());
  if (size == 0 || size > SIZE_MAX - slack - page || g_guard_begin.load() != 0) return EINVAL;
  const std::size_t length = (static_cast<std::size_t>(size) + slack + page - 1) & ~(page - 1);
  // Room for the bytes and the slack first, then the file laid over its
  // start: slack past the file's last page is ordinary zeroed memory.
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return errno;
  if (::mmap(base, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED,
             static_cast<int>(file_), 0) == MAP_FAILED) {
    SysError error = errno;
    ::munmap(base, length);
    return error;
  }
  ::madvise(base, static_cast<std::size_t>(size), MADV_SEQUENTIAL);

  // The range first, then the handler that reads it.
  g_guard_begin.store(reinterpret_cast<std::uintptr_t>(base));
  g_guard_end.store(reinterpret_cast<std::uintptr_t>(base) + length);
  struct sigaction guard {};
  guard.sa_sigaction = OnBusError;
  guard.sa_flags = SA_SIGINFO;
  sigemptyset(&guard.sa_mask);
  ::sigaction(SIGBUS, &guard, &g_default_bus);

  view = MappedView();
  view.base_ = base;
  view.length_ = length;
  return 0;
}

bool HeldFile::EndRead() {
  struct stat st {};
  return ::fstat(static_cast<int>(file_), &st) == 0 && IdentityOf(st) == identity_;
}

}  // namespace mscut::platform
