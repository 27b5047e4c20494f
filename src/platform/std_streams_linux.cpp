// The standard streams on Linux.
#include <fcntl.h>
#include <poll.h>

#include "platform/linux_support.h"
#include "platform/std_streams.h"

namespace mscut::platform {

namespace {

bool g_closed[3] = {false, false, false};

int FdOf(StdStream stream) { return static_cast<int>(stream); }

}  // namespace

void TakeStandardStreams() {
  // A closed standard stream would be taken by the next file opened, and a
  // message meant for the console would land in the user's file.
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      g_closed[fd] = true;
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) ::close(null);
    }
  }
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
  const int fd = FdOf(StdStream::kInput);
  for (;;) {
    ssize_t r = ::read(fd, buffer, n);
    if (r >= 0) {
      got = static_cast<std::size_t>(r);
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // An input left non-blocking by whoever started the run: the wait is
      // for the user, so it waits until there is something to read.
      struct pollfd ready = {fd, POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return errno;
      continue;
    }
    if (errno != EINTR) return errno;
  }
}

std::string ToConsoleCodePage(std::string_view text) { return std::string(text); }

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

}  // namespace mscut::platform
