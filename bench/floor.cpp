// The floor of the mscut benchmark: everything mscut's rename road costs,
// with no line work.
//
//   floor FILE RESULT_BYTES
//
// It maps FILE as mscut does and faults every page of it in, then writes the
// first RESULT_BYTES bytes of the mapping into an unnamed file beside FILE,
// flushes that to disk, gives it a temporary name, renames it over FILE and
// flushes the folder. RESULT_BYTES is the size of mscut's real result, so
// the floor writes and flushes as much as mscut does. What mscut spends
// beyond the floor is its reading, splitting and filtering of lines.
//
// The system calls are those mscut makes on this road, in the same order,
// so that the file system's share (allocating the new file's blocks,
// releasing the old log's) is paid alike.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

std::string directory_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void write_all(int fd, const char* data, std::size_t size) {
  constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
  while (size != 0) {
    ssize_t n = ::write(fd, data, size < kMaxTransfer ? size : kMaxTransfer);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("write");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor FILE RESULT_BYTES\n");
    return 2;
  }
  const std::string path = argv[1];
  char* end = nullptr;
  const unsigned long long result = std::strtoull(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0') {
    std::fprintf(stderr, "floor: bad result size: %s\n", argv[2]);
    return 2;
  }

  // Read side: open, map (room first, the file laid over it), keep a
  // descriptor, as mscut does.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) die("stat");
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in < 0) die("open");
  if (::fstat(in, &st) != 0) die("fstat");
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  if (result > size) {
    std::fprintf(stderr, "floor: result size %llu is larger than the file (%zu)\n", result, size);
    return 2;
  }
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t length = (size + 64 + page - 1) & ~(page - 1);
  char* base = nullptr;
  int keep = -1;
  if (size != 0) {
    void* room =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) die("mmap");
    if (::mmap(room, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, in, 0) == MAP_FAILED)
      die("mmap");
    keep = ::fcntl(in, F_DUPFD_CLOEXEC, 3);
    if (keep < 0) die("fcntl");
    ::madvise(room, size, MADV_SEQUENTIAL);
    base = static_cast<char*>(room);
  }
  ::close(in);

  // One load per page: every page of the log is faulted in, as mscut's scan
  // does, but no byte is looked at beyond that.
  for (std::size_t at = 0; at < size; at += page) (void)*static_cast<volatile char*>(base + at);

  // Write side, the calls of mscut's rename road.
  if (::stat(path.c_str(), &st) != 0) die("stat");
  int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (probe < 0) die("open for writing");
  ::fcntl(probe, F_SETFL, ::fcntl(probe, F_GETFL) & ~O_NONBLOCK);
  if (::fstat(probe, &st) != 0) die("fstat");
  char* resolved = ::realpath(path.c_str(), nullptr);
  const std::string target = resolved != nullptr ? resolved : path;
  std::free(resolved);
  const std::string directory = directory_of(target);

  int out = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (out < 0) die("open O_TMPFILE");
  struct stat now {};
  if (::fstat(out, &now) != 0) die("fstat");
  if (::fchmod(out, st.st_mode & 07777) != 0) die("fchmod");
  write_all(out, base, static_cast<std::size_t>(result));
  if (::fsync(out) != 0) die("fsync");

  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", out);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".floor-%ld", static_cast<long>(::getpid()));
  const std::string named = directory + "/." + target.substr(target.find_last_of('/') + 1) + suffix;
  if (::linkat(AT_FDCWD, self, AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) != 0) die("linkat");
  if (::rename(named.c_str(), target.c_str()) != 0) die("rename");
  int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  ::close(out);
  ::close(probe);

  // Letting go of the map and the last descriptor releases the old log.
  if (base != nullptr) ::munmap(base, length);
  if (keep >= 0) ::close(keep);
  return 0;
}
