// Memory of a process's own, for the mscut benchmark.
//
//   memwatch COMMAND [ARG]...
//
// Runs COMMAND with stdin and stdout on /dev/null and reads its
// /proc/PID/status about every millisecond while it runs. Prints, in KiB:
//
//   anon=   the largest RssAnon seen: memory of the process's own (heap,
//           stacks, and pages of a private file mapping it wrote to)
//   file=   the largest RssFile seen: page-cache pages it had mapped, which
//           belong to the file and cost no memory of their own
//   peak=   VmHWM as the kernel reports it on exit (ru_maxrss): anon and
//           file pages together at their highest
//   samples= how many readings were taken
//
// Peak RSS counts a mapped file's pages, which are the page cache's and are
// there whether mscut runs or not; RssAnon is what the run itself needs.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// The number after "Name:" in a status text, or -1 when it has none.
long field(const char* text, const char* name) {
  const char* at = std::strstr(text, name);
  if (at == nullptr) return -1;
  return std::strtol(at + std::strlen(name), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: memwatch COMMAND [ARG]...\n");
    return 2;
  }
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return 1;
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execvp(argv[1], argv + 1);
    int error = errno;
    (void)!::write(ready[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(ready[1]);
  // The pipe closes on exec: sampling starts with the command's own image,
  // not with the copy of this process that fork made.
  int error = 0;
  if (::read(ready[0], &error, sizeof error) > 0) {
    std::fprintf(stderr, "memwatch: %s: %s\n", argv[1], std::strerror(error));
    return 127;
  }

  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  int status_fd = ::open(path, O_RDONLY | O_CLOEXEC);
  long anon = 0, file = 0, samples = 0;
  char text[8192];
  const timespec tick{0, 1000 * 1000};
  for (;;) {
    if (status_fd >= 0 && ::lseek(status_fd, 0, SEEK_SET) == 0) {
      ssize_t n = ::read(status_fd, text, sizeof text - 1);
      if (n > 0) {
        text[n] = '\0';
        long a = field(text, "RssAnon:");
        long f = field(text, "RssFile:");
        if (a >= 0 && f >= 0) {
          ++samples;
          if (a > anon) anon = a;
          if (f > file) file = f;
        }
      }
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      rusage usage{};
      ::getrusage(RUSAGE_CHILDREN, &usage);
      std::printf("anon=%ld file=%ld peak=%ld samples=%ld\n", anon, file, usage.ru_maxrss, samples);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::nanosleep(&tick, nullptr);
  }
}
