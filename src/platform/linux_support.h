// What the Linux files of the platform layer share.
#pragma once

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "platform/file.h"
#include "platform/sys_error.h"

namespace mscut::platform {

// One read or write of at most this much: some systems refuse larger ones.
inline constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

// Reads up to n bytes, at the descriptor's position or, with `at`, at that
// offset; got is 0 at the end. Nonzero: the system's error.
inline SysError ReadSome(int fd, char* buffer, std::size_t n, std::size_t& got, off_t at = -1) {
  for (;;) {
    const std::size_t most = std::min(n, kMaxTransfer);
    const ssize_t r = at < 0 ? ::read(fd, buffer, most) : ::pread(fd, buffer, most, at);
    if (r >= 0) {
      got = static_cast<std::size_t>(r);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// Writes all bytes, at the descriptor's position or, with `at` set, from
// that offset on. Nonzero: the system's error; EIO for a write that takes
// no byte and gives no error, which would otherwise never end.
inline SysError WriteAll(int fd, const char* data, std::size_t size, off_t at = -1) {
  while (size != 0) {
    const std::size_t most = std::min(size, kMaxTransfer);
    ssize_t n = at < 0 ? ::write(fd, data, most) : ::pwrite(fd, data, most, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<std::size_t>(n);
    if (at >= 0) at += n;
  }
  return 0;
}

// How long an open waits for another program's lease on the file to
// be broken: the system's own lease-break time, at most ten seconds.
inline long LeaseWaitMilliseconds() {
  long seconds = 45;
  if (FILE* f = std::fopen("/proc/sys/fs/lease-break-time", "re")) {
    if (std::fscanf(f, "%ld", &seconds) != 1) seconds = 45;
    std::fclose(f);
  }
  return 1000 * std::clamp(seconds, 1L, 10L);
}

// An open that never blocks: a lease held by another program (a file
// server's; a read lease against writing, a write lease against any open)
// makes it fail at once, and starts the lease's break; it is tried again
// until the holder lets go or the wait is over.
template <typename Open>
inline int OpenLetGo(Open open) {
  int fd = open();
  if (fd >= 0 || errno != EWOULDBLOCK) return fd;
  const long most = LeaseWaitMilliseconds();
  for (long waited = 0; waited < most; waited += 10) {
    timespec pause{0, 10L * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
    fd = open();
    if (fd >= 0 || errno != EWOULDBLOCK) return fd;
  }
  errno = EWOULDBLOCK;
  return -1;
}

inline FileIdentity IdentityOf(const struct stat& st) {
  auto nanoseconds = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// The error for an entry that mscut does not read or write: anything but a
// regular file.
inline SysError NotAFileError(const struct stat& st) {
  return S_ISDIR(st.st_mode) ? EISDIR : EOPNOTSUPP;
}

}  // namespace mscut::platform
