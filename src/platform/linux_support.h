// What the Linux files of the platform layer share.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "platform/file.h"
#include "platform/sys_error.h"

namespace mscut::platform {

// One read or write of at most this much: some systems refuse larger ones.
inline constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

// Writes all bytes, at the descriptor's position or, with `at` set, from
// that offset on.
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
