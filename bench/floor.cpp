// The floor of the mscut benchmark: everything mscut's rename road costs,
// with no line work.
//
//   floor FILE RESULT_BYTES
//
// It reads FILE with read() into one reused buffer of a few MiB, as mscut
// reads it, and after each block writes that block's share of RESULT_BYTES
// (bytes of the block itself) into an unnamed file beside FILE. Then it
// flushes that to disk, gives it a temporary name, renames it over FILE and
// flushes the folder. RESULT_BYTES is the size of mscut's real result, so
// the floor writes and flushes as much as mscut does, and its own memory
// stays the buffer whatever the log's size. What mscut spends beyond the
// floor is its splitting and filtering of lines.
//
// The system calls of the rename road are those mscut makes, in the same
// order, so that the file system's share (allocating the new file's blocks,
// releasing the old log's) is paid alike.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void WriteAll(int fd, const char* data, std::size_t size) {
  constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
  while (size != 0) {
    ssize_t n = ::write(fd, data, size < kMaxTransfer ? size : kMaxTransfer);
    if (n < 0) {
      if (errno == EINTR) continue;
      Die("write");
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

  // Read side: open and keep the descriptor until the end, as mscut does.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) Die("stat");
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in < 0) Die("open");
  if (::fstat(in, &st) != 0) Die("fstat");
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  if (result > size) {
    std::fprintf(stderr, "floor: result size %llu is larger than the file (%zu)\n", result, size);
    return 2;
  }

  // Write side, the calls of mscut's rename road: the unnamed file is open
  // before the first block is read, so that the result is written as the
  // log is read.
  if (::stat(path.c_str(), &st) != 0) Die("stat");
  int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (probe < 0) Die("open for writing");
  ::fcntl(probe, F_SETFL, ::fcntl(probe, F_GETFL) & ~O_NONBLOCK);
  if (::fstat(probe, &st) != 0) Die("fstat");
  char* resolved = ::realpath(path.c_str(), nullptr);
  const std::string target = resolved != nullptr ? resolved : path;
  std::free(resolved);
  const std::string directory = DirectoryOf(target);

  int out = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (out < 0) Die("open O_TMPFILE");
  struct stat now {};
  if (::fstat(out, &now) != 0) Die("fstat");
  if (::fchmod(out, st.st_mode & 07777) != 0) Die("fchmod");

  // One buffer, reused for every block: the floor's memory does not grow
  // with the log. Each block is read whole and its share of the result is
  // written from it, so every byte of the log passes through memory once.
  constexpr std::size_t kBlock = std::size_t{4} << 20;
  std::unique_ptr<char[]> buffer(new char[kBlock]);
  std::size_t done = 0;
  unsigned long long written = 0;
  for (;;) {
    ssize_t n = ::read(in, buffer.get(), kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      Die("read");
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    const unsigned long long due =
        size == 0 ? result
                  : static_cast<unsigned long long>(static_cast<long double>(result) * done / size);
    const unsigned long long share = (due > written ? due - written : 0);
    const std::size_t take = share < static_cast<unsigned long long>(n)
                                 ? static_cast<std::size_t>(share)
                                 : static_cast<std::size_t>(n);
    WriteAll(out, buffer.get(), take);
    written += take;
  }
  if (written != result) {
    std::fprintf(stderr, "floor: the file changed size while it was read\n");
    return 1;
  }
  if (::fsync(out) != 0) Die("fsync");

  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", out);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".floor-%ld", static_cast<long>(::getpid()));
  const std::string named = directory + "/." + target.substr(target.find_last_of('/') + 1) + suffix;
  if (::linkat(AT_FDCWD, self, AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) != 0) Die("linkat");
  if (::rename(named.c_str(), target.c_str()) != 0) Die("rename");
  int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  ::close(out);
  ::close(probe);

  // Letting go of the last descriptor releases the old log.
  ::close(in);
  return 0;
}
