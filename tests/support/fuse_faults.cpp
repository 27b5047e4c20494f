// A FUSE file system for the tests: a backing folder passed through, with
// faults that only a real file system gives.
//
// Usage: fuse_faults [--fail-reads=NAME:OFFSET] [--fail-reads-after=N]
//                    [--no-chmod] BACKING MOUNTPOINT [FUSE options, e.g. -f]
//   --fail-reads=NAME:OFFSET  a read of the file NAME (its path under the
//                             mount, without the leading '/') that covers
//                             byte OFFSET fails with EIO
//   --fail-reads-after=N      the first N such reads succeed, the later fail:
//                             a page that reads once, then no more
//   --no-chmod                a change of mode fails with ENOSYS
//
// Each file is opened without keep_cache, so that every open drops what the
// kernel holds of it: a page read before is read from here again.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// These settings are filled in by main before fuse_main runs, and the handlers only read them. An
// empty g_fail_name means that no read is made to fail.
std::string g_backing;
std::string g_fail_name;
std::uint64_t g_fail_offset = 0;
std::uint64_t g_fail_after = 0;
bool g_no_chmod = false;
// Counts the reads of the chosen file that cover the chosen byte, over all its opens together.
// Atomic because libfuse by default serves requests on several threads.
std::atomic<std::uint64_t> g_covering_reads{0};

// The library gives paths from the mount's root with a leading '/', so plain joining is enough:
// /data and /a/b.txt give /data/a/b.txt.
std::string Backing(const char* path) { return g_backing + path; }

// libfuse wants errors as negative errno values. Call this straight after the failed call, before
// anything else can change errno.
int Fail() { return -errno; }

int Result(int r) { return r < 0 ? -errno : 0; }

// An open handle is asked through its descriptor, whatever has become of the name since; without
// one, lstat reports a symlink itself and not its target.
int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi != nullptr) return Result(::fstat(static_cast<int>(fi->fh), st));
  return Result(::lstat(Backing(path).c_str(), st));
}

int ReadLink(const char* path, char* buffer, std::size_t size) {
  // readlink writes no terminator, so one byte of the buffer is held back for it; a longer target
  // is cut to size - 1 bytes.
  ssize_t n = ::readlink(Backing(path).c_str(), buffer, size - 1);
  if (n < 0) return Fail();
  buffer[n] = '\0';
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  DIR* dir = ::opendir(Backing(path).c_str());
  if (dir == nullptr) return Fail();
  while (dirent* entry = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    // Offset 0 tells the library that the whole folder comes in one call, so it does the buffering
    // and the offset argument can be ignored. A nonzero result means that it takes no more.
    if (fill(buffer, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(dir);
  return 0;
}

int MakeDir(const char* path, mode_t mode) { return Result(::mkdir(Backing(path).c_str(), mode)); }
int RemoveDir(const char* path) { return Result(::rmdir(Backing(path).c_str())); }
int Unlink(const char* path) { return Result(::unlink(Backing(path).c_str())); }

int Symlink(const char* target, const char* path) {
  return Result(::symlink(target, Backing(path).c_str()));
}

int Rename(const char* from, const char* to, unsigned int flags) {
  return Result(::renameat2(AT_FDCWD, Backing(from).c_str(), AT_FDCWD, Backing(to).c_str(), flags));
}

int Link(const char* from, const char* to) {
  return Result(::link(Backing(from).c_str(), Backing(to).c_str()));
}

int ChangeMode(const char* path, mode_t mode, fuse_file_info* fi) {
  // Checked before the handle and path cases, so both fail alike and the backing file's mode stays
  // as it was.
  if (g_no_chmod) return -ENOSYS;
  if (fi != nullptr) return Result(::fchmod(static_cast<int>(fi->fh), mode));
  return Result(::chmod(Backing(path).c_str(), mode));
}

int ChangeOwner(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (fi != nullptr) return Result(::fchown(static_cast<int>(fi->fh), uid, gid));
  return Result(::lchown(Backing(path).c_str(), uid, gid));
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) return Result(::ftruncate(static_cast<int>(fi->fh), size));
  return Result(::truncate(Backing(path).c_str(), size));
}

int SetTimes(const char* path, const struct timespec times[2], fuse_file_info* fi) {
  if (fi != nullptr) return Result(::futimens(static_cast<int>(fi->fh), times));
  return Result(::utimensat(AT_FDCWD, Backing(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int Open(const char* path, fuse_file_info* fi) {
  // The descriptor opened here goes into fi->fh, serves the later calls on this handle and is
  // closed by Release. O_NOFOLLOW is dropped, so a symlink at this path in the backing folder
  // would be followed.
  int fd = ::open(Backing(path).c_str(), fi->flags & ~O_NOFOLLOW);
  if (fd < 0) return Fail();
  fi->fh = static_cast<std::uint64_t>(fd);
  fi->keep_cache = 0;
  return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  int fd = ::open(Backing(path).c_str(), fi->flags | O_CREAT, mode);
  if (fd < 0) return Fail();
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int Read(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info* fi) {
  const auto begin = static_cast<std::uint64_t>(offset);
  // begin <= g_fail_offset comes first so that the unsigned subtraction can't wrap. With offset
  // 5000, a read of 4096 bytes from 4096 covers it (904 < 4096); one from 0 does not (5000 >=
  // 4096). The counter stands last, so only covering reads move it: with g_fail_after 2, the
  // counts 1 and 2 pass and 3 fails; with the default 0 the first fails already.
  if (!g_fail_name.empty() && path[0] == '/' && g_fail_name == path + 1 && begin <= g_fail_offset &&
      g_fail_offset - begin < size && ++g_covering_reads > g_fail_after) {
    return -EIO;
  }
  ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? Fail() : static_cast<int>(n);
}

int Write(const char*, const char* buffer, std::size_t size, off_t offset, fuse_file_info* fi) {
  ssize_t n = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
  return n < 0 ? Fail() : static_cast<int>(n);
}

int StatFs(const char* path, struct statvfs* st) {
  return Result(::statvfs(Backing(path).c_str(), st));
}

int Release(const char*, fuse_file_info* fi) { return Result(::close(static_cast<int>(fi->fh))); }

int Fsync(const char*, int data_only, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return Result(data_only != 0 ? ::fdatasync(fd) : ::fsync(fd));
}

int Allocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  return Result(::fallocate(static_cast<int>(fi->fh), mode, offset, length));
}

int SetXattr(const char* path, const char* name, const char* value, std::size_t size, int flags) {
  return Result(::lsetxattr(Backing(path).c_str(), name, value, size, flags));
}

int GetXattr(const char* path, const char* name, char* value, std::size_t size) {
  ssize_t n = ::lgetxattr(Backing(path).c_str(), name, value, size);
  return n < 0 ? Fail() : static_cast<int>(n);
}

int ListXattr(const char* path, char* list, std::size_t size) {
  ssize_t n = ::llistxattr(Backing(path).c_str(), list, size);
  return n < 0 ? Fail() : static_cast<int>(n);
}

int RemoveXattr(const char* path, const char* name) {
  return Result(::lremovexattr(Backing(path).c_str(), name));
}

// Takes decimal digits and nothing else: an empty text, a sign or a space gives false. "42" goes
// 0, 4, 42. On a bad character value keeps what was read so far, so use it only after true.
bool TakeNumber(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  std::vector<std::string> places;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--fail-reads=")) {
      std::string_view value = arg.substr(std::strlen("--fail-reads="));
      // The last colon splits, so the name may hold colons itself: a:b:10 is the file a:b at
      // offset 10.
      std::size_t colon = value.rfind(':');
      if (colon == std::string_view::npos || colon == 0 ||
          !TakeNumber(value.substr(colon + 1), g_fail_offset)) {
        std::fprintf(stderr, "fuse_faults: --fail-reads=NAME:OFFSET\n");
        return 2;
      }
      g_fail_name = std::string(value.substr(0, colon));
    } else if (arg.starts_with("--fail-reads-after=")) {
      if (!TakeNumber(arg.substr(std::strlen("--fail-reads-after=")), g_fail_after)) {
        std::fprintf(stderr, "fuse_faults: --fail-reads-after=N\n");
        return 2;
      }
    } else if (arg == "--no-chmod") {
      g_no_chmod = true;
    } else if (places.empty() && !arg.starts_with("-")) {
      // The first plain word is kept from libfuse; the mount point goes to it through rest. An
      // option with a separate value, such as -o, must come after the backing folder, or its value
      // is taken for that folder.
      places.emplace_back(arg);  // the backing folder
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (places.empty()) {
    std::fprintf(stderr, "usage: fuse_faults [options] BACKING MOUNTPOINT [-f] [-o ...]\n");
    return 2;
  }
  // Made absolute because fuse_main, when not kept in the foreground, moves to the root folder,
  // where a relative path would no longer lead to the backing folder.
  char* backing = ::realpath(places[0].c_str(), nullptr);
  if (backing == nullptr) {
    std::perror("fuse_faults: backing folder");
    return 2;
  }
  g_backing = backing;
  std::free(backing);

  fuse_operations ops{};
  ops.getattr = GetAttr;
  ops.readlink = ReadLink;
  ops.mkdir = MakeDir;
  ops.unlink = Unlink;
  ops.rmdir = RemoveDir;
  ops.symlink = Symlink;
  ops.rename = Rename;
  ops.link = Link;
  ops.chmod = ChangeMode;
  ops.chown = ChangeOwner;
  ops.truncate = Truncate;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = StatFs;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.setxattr = SetXattr;
  ops.getxattr = GetXattr;
  ops.listxattr = ListXattr;
  ops.removexattr = RemoveXattr;
  ops.readdir = ReadDir;
  ops.create = Create;
  ops.utimens = SetTimes;
  ops.fallocate = Allocate;
  rest.push_back(nullptr);
  return fuse_main(static_cast<int>(rest.size()) - 1, rest.data(), &ops, nullptr);
}
