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
  return IdentityOf(a).SameFileAs(IdentityOf(b));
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
  OwnedHandle here(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat at {};
  if (!here || ::fstat(here.Get(), &at) != 0) return path;
  for (;;) {
    OwnedHandle parent(::openat(here.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat up {};
    if (!parent || ::fstat(parent.Get(), &up) != 0) return path;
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
    here = std::move(parent);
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
  OwnedHandle folder;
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
  OwnedHandle dir(::fcntl(start, F_DUPFD_CLOEXEC, 0));
  if (!dir) return errno;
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
      if (!dir) return errno;
      continue;
    }
    if (::fstatat(dir.Get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return ELOOP;
      if (OnProc(dir.Get())) {
        if (last) {
          end.folder = std::move(dir);
          end.name = part;
          end.system_link = true;
          return 0;
        }
        dir.Reset(::openat(dir.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return errno;
        continue;
      }
      const std::string target =
          ReadLinkAt(dir.Get(), part.c_str(), static_cast<std::size_t>(st.st_size));
      if (target.empty()) return errno != 0 ? errno : ENOENT;
      if (target[0] == '/') {
        dir.Reset(::fcntl(root, F_DUPFD_CLOEXEC, 0));
        if (!dir) return errno;
      }
      PushParts(target, todo);
      continue;
    }
    if (last) {
      end.folder = std::move(dir);
      end.name = part;
      return 0;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    dir.Reset(::openat(dir.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return errno;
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
OwnedHandle ProcessRootBeside(int dir) {
  for (const char* up : {".", ".."}) {
    OwnedHandle parent(::openat(dir, up, O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!parent || !OnProc(parent.Get()) ||
        ::fstatat(parent.Get(), "root", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      continue;
    }
    return OwnedHandle(::openat(parent.Get(), "root", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return OwnedHandle();
}

// A link of the system's own to an open file (/proc/PID/fd/N) gives the
// file's path as its text, as seen from this process's root or from that
// process's own. Its folder is taken only where the entry at that path is
// the file itself: a deleted file, or a path that leads elsewhere, has
// none, and `folder` stays closed.
void FindRealFolder(int link_dir, const std::string& link_name, const struct stat& file,
                    OwnedHandle& folder, std::string& name) {
  const std::string text = ReadLinkAt(link_dir, link_name.c_str(), PATH_MAX);
  if (text.empty() || text[0] != '/') return;
  OwnedHandle roots[2] = {OwnedHandle(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)),
                          ProcessRootBeside(link_dir)};
  for (const OwnedHandle& root : roots) {
    WalkEnd end;
    if (!root || Walk(root.Get(), root.Get(), text, end) != 0 || end.system_link ||
        !Holds(end.folder.Get(), end.name, file)) {
      continue;
    }
    folder = std::move(end.folder);
    name = std::move(end.name);
    return;
  }
}

// Finds the folder that holds the entry that a path names, which must be
// `file`; Moved() where the walk cannot reach it or reaches another. When
// the path ends in a link of the system's own, the folder is found from
// the link's text, and where it cannot be, `folder` stays closed.
OpenResult FindEntry(const std::string& path, const struct stat& file, OwnedHandle& folder,
                     std::string& name) {
  OwnedHandle root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  OwnedHandle here(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return OpenResult::Failed(errno);
  const bool absolute = !path.empty() && path[0] == '/';
  if (!absolute && !here) return OpenResult::Failed(errno);
  WalkEnd end;
  // The system's own open found the file just now: a walk that fails saw
  // the path changed since.
  if (Walk(root.Get(), absolute ? root.Get() : here.Get(), path, end) != 0)
    return OpenResult::Moved();
  if (end.system_link) {
    FindRealFolder(end.folder.Get(), end.name, file, folder, name);
    return OpenResult::Opened();
  }
  // One that ends at another file saw it too, and is not looked at again:
  // a second open would go wherever whoever changed it wants.
  if (!Holds(end.folder.Get(), end.name, file)) return OpenResult::Moved();
  folder = std::move(end.folder);
  name = std::move(end.name);
  return OpenResult::Opened();
}

// Opens for reading the very file that `located` (an O_PATH descriptor)
// holds, through its link in /proc/self/fd: no path is looked up again.
// ENOENT where no /proc is mounted.
SysError ReopenForReading(int located, OwnedHandle& file) {
  OwnedHandle fds(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fds || !OnProc(fds.Get())) return ENOENT;
  const std::string entry = std::to_string(located);
  file.Reset(OpenLetGo([&] {
    return ::openat(fds.Get(), entry.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }));
  return file ? 0 : errno;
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

std::string RestoreCommand(const std::string& copy, const std::string& full) {
  return "cp \"" + copy + "\" \"" + full + "\"";
}

void HeldFile::LetGo() {
  file_.Reset();
  folder_.Reset();
}

OpenResult HeldFile::Open(const std::string& path) {
  LetGo();
  path_ = path;
  taken_ = 0;
  // Only a regular file is read. A device or a FIFO has no whole content
  // that could be read and put back, and merely opening a device can act on
  // it (a tape rewinds, a watchdog arms). So the path is first only
  // located: the system's own lookup says what it names, with every guard it
  // keeps (such as that against links planted in sticky folders), and
  // nothing is opened yet. Only a regular file found so is then opened, by
  // that descriptor, and no other entry can take its place between.
  OwnedHandle located(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!located) return OpenResult::Failed(errno);
  struct stat st {};
  if (::fstat(located.Get(), &st) != 0) return OpenResult::Failed(errno);
  if (!S_ISREG(st.st_mode)) return OpenResult::Failed(NotAFileError(st));
  // Not blocking, on open or on read: a pseudo file that makes its readers
  // wait may not hang the run.
  OwnedHandle file;
  const SysError reopened = ReopenForReading(located.Get(), file);
  if (reopened != 0 && reopened != ENOENT) return OpenResult::Failed(reopened);
  OwnedHandle folder;
  std::string name;
  if (OpenResult found = FindEntry(path, st, folder, name); !found.Ok()) return found;
  if (reopened == ENOENT) {
    // No /proc: the file is opened by its name in the folder just found
    // (no link followed), else by its path once more, and must be the one
    // located. An entry swapped in between is opened, but never read.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    file.Reset(OpenLetGo([&] {
      return folder ? ::openat(folder.Get(), name.c_str(), flags | O_NOFOLLOW)
                    : ::open(path.c_str(), flags);
    }));
    if (!file) {
      if (errno == ENOENT || errno == ELOOP) return OpenResult::Moved();
      return OpenResult::Failed(errno);
    }
  }
  struct stat opened {};
  if (::fstat(file.Get(), &opened) != 0) return OpenResult::Failed(errno);
  if (!S_ISREG(opened.st_mode) || !SameFile(opened, st)) return OpenResult::Moved();
  identity_ = IdentityOf(opened);
  file_ = std::move(file);
  folder_ = std::move(folder);
  entry_name_ = std::move(name);
  return OpenResult::Opened();
}

SysError HeldFile::Read(char* buffer, std::size_t n, std::size_t& got) {
  if (SysError error = ReadSome(file_.Get(), buffer, n, got)) return error;
  taken_ += got;
  return 0;
}

SysError HeldFile::ReadAt(std::uint64_t at, char* buffer, std::size_t n, std::size_t& got) {
  return ReadSome(file_.Get(), buffer, n, got, static_cast<off_t>(at));
}

bool HeldFile::EndRead() {
  struct stat st {};
  return ::fstat(file_.Get(), &st) == 0 && IdentityOf(st) == identity_;
}

}  // namespace mscut::platform
