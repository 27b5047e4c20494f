// Finding, naming and reading the file on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/linux_support.h"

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

bool OnProc(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == kProcSuperMagic;
}

// Where a walk ends: the folder that holds the entry and the entry's name;
// or, when the last step is a link of the system's own, the folder that
// holds that link and its name, with `system_link` set.
struct WalkEnd {
  Fd folder;
  std::string name;
  bool system_link = false;
};

// Walks a path from `start` to the entry it names, following its symbolic
// links one by one, each from the folder that holds it, at any length; a
// link's absolute text starts again from `root`, and '..' goes no higher
// than `root`. A link of the system's own (such as /proc/PID/root) is
// followed by the system, since its text does not say where it leads.
SysError Walk(int root, int start, std::string_view path, WalkEnd& end) {
  struct stat top {};
  if (::fstat(root, &top) != 0) return errno;
  Fd dir(::fcntl(start, F_DUPFD_CLOEXEC, 0));
  if (dir.Get() < 0) return errno;
  std::vector<std::string> todo;
  PushParts(path, todo);
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    const bool last = todo.empty();
    struct stat st {};
    if (part == "..") {
      if (::fstat(dir.Get(), &st) != 0) return errno;
      if (SameFile(st, top)) continue;
      dir.Reset(::openat(dir.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (dir.Get() < 0) return errno;
      continue;
    }
    if (::fstatat(dir.Get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return ELOOP;
      if (OnProc(dir.Get())) {
        if (last) {
          end.folder.Reset(dir.Release());
          end.name = part;
          end.system_link = true;
          return 0;
        }
        dir.Reset(::openat(dir.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.Get() < 0) return errno;
        continue;
      }
      const std::string target =
          ReadLinkAt(dir.Get(), part.c_str(), static_cast<std::size_t>(st.st_size));
      if (target.empty()) return errno != 0 ? errno : ENOENT;
      if (target[0] == '/') {
        dir.Reset(::fcntl(root, F_DUPFD_CLOEXEC, 0));
        if (dir.Get() < 0) return errno;
      }
      PushParts(target, todo);
      continue;
    }
    if (last) {
      end.folder.Reset(dir.Release());
      end.name = part;
      return 0;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    dir.Reset(::openat(dir.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.Get() < 0) return errno;
  }
  // A path of no steps (".", "/") names a folder, which the open refused.
  return EISDIR;
}

// Whether the folder holds an entry of that name that is the file.
bool Holds(int folder, const std::string& name, const struct stat& file) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(st, file);
}

// The root folder of the process whose link of the system's own sits in
// `dir`: /proc/PID/root beside the link (/proc/PID/exe) or one folder up
// (/proc/PID/fd/N); closed where there is none.
Fd ProcessRootBeside(int dir) {
  for (const char* up : {".", ".."}) {
    Fd parent(::openat(dir, up, O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (parent.Get() < 0 || !OnProc(parent.Get()) ||
        ::fstatat(parent.Get(), "root", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      continue;
    }
    return Fd(::openat(parent.Get(), "root", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return Fd();
}

// A link of the system's own to an open file (/proc/PID/fd/N) gives the
// file's path as its text, as seen from this process's root or from that
// process's own. Its folder is taken only where the entry at that path is
// the file itself: a deleted file, or a path that leads elsewhere, has
// none, and `folder` stays closed.
void FindRealFolder(int link_dir, const std::string& link_name, const struct stat& file, Fd& folder,
                    std::string& name) {
  const std::string text = ReadLinkAt(link_dir, link_name.c_str(), PATH_MAX);
  if (text.empty() || text[0] != '/') return;
  Fd roots[2] = {Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), ProcessRootBeside(link_dir)};
  for (const Fd& root : roots) {
    WalkEnd end;
    if (root.Get() < 0 || Walk(root.Get(), root.Get(), text, end) != 0 || end.system_link ||
        !Holds(end.folder.Get(), end.name, file)) {
      continue;
    }
    folder.Reset(end.folder.Release());
    name = std::move(end.name);
    return;
  }
}

// Finds the folder that holds the entry that a path names, which must be
// `file`; kFileMoved where the walk cannot reach it or reaches another. When
// the path ends in a link of the system's own, the folder is found from
// the link's text, and where it cannot be, `folder` stays closed.
SysError FindEntry(const std::string& path, const struct stat& file, Fd& folder,
                   std::string& name) {
  Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  Fd here(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.Get() < 0) return errno;
  const bool absolute = !path.empty() && path[0] == '/';
  if (!absolute && here.Get() < 0) return errno;
  WalkEnd end;
  // The system's own open found the file just now: a walk that fails saw
  // the path changed since.
  if (Walk(root.Get(), absolute ? root.Get() : here.Get(), path, end) != 0) return kFileMoved;
  if (end.system_link) {
    FindRealFolder(end.folder.Get(), end.name, file, folder, name);
    return 0;
  }
  // One that ends at another file saw it too, and is not looked at again:
  // a second open would go wherever whoever changed it wants.
  if (!Holds(end.folder.Get(), end.name, file)) return kFileMoved;
  folder.Reset(end.folder.Release());
  name = std::move(end.name);
  return 0;
}

// Opens for reading the very file that `located` (an O_PATH descriptor)
// holds, through its link in /proc/self/fd: no path is looked up again.
// ENOENT where no /proc is mounted.
SysError ReopenForReading(int located, Fd& file) {
  Fd fds(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fds.Get() < 0 || !OnProc(fds.Get())) return ENOENT;
  file.Reset(::openat(fds.Get(), std::to_string(located).c_str(),
                      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return file.Get() < 0 ? errno : 0;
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

void HeldFile::Close() {
  if (file_ >= 0) ::close(static_cast<int>(file_));
  if (folder_ >= 0) ::close(static_cast<int>(folder_));
  file_ = folder_ = -1;
}

SysError HeldFile::Open(const std::string& path) {
  Close();
  path_ = path;
  taken_ = 0;
  // Only a regular file is read. A device or a FIFO has no whole content
  // that could be read and put back, and merely opening a device can act on
  // it (a tape rewinds, a watchdog arms). So the path is first only
  // located: the system's own lookup says what it names, with every guard it
  // keeps (such as that against links planted in sticky folders), and
  // nothing is opened yet. Only a regular file found so is then opened, by
  // that descriptor, and no other entry can take its place between.
  Fd located(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (located.Get() < 0) return errno;
  struct stat st {};
  if (::fstat(located.Get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return NotAFileError(st);
  // Not blocking, on open or on read: a pseudo file that makes its readers
  // wait may not hang the run.
  Fd file;
  const SysError reopened = ReopenForReading(located.Get(), file);
  if (reopened != 0 && reopened != ENOENT) return reopened;
  Fd folder;
  std::string name;
  if (SysError error = FindEntry(path, st, folder, name)) return error;
  if (reopened == ENOENT) {
    // No /proc: the file is opened by its name in the folder just found
    // (no link followed), else by its path once more, and must be the one
    // located. An entry swapped in between is opened, but never read.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    file.Reset(folder.Get() >= 0 ? ::openat(folder.Get(), name.c_str(), flags | O_NOFOLLOW)
                                 : ::open(path.c_str(), flags));
    if (file.Get() < 0) return errno == ENOENT || errno == ELOOP ? kFileMoved : errno;
  }
  struct stat opened {};
  if (::fstat(file.Get(), &opened) != 0) return errno;
  if (!S_ISREG(opened.st_mode) || !SameFile(opened, st)) return kFileMoved;
  identity_ = IdentityOf(opened);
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
      taken_ += got;
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

bool HeldFile::EndRead() {
  struct stat st {};
  return ::fstat(static_cast<int>(file_), &st) == 0 && IdentityOf(st) == identity_;
}

}  // namespace mscut::platform
