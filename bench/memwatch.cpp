// Memory of a command's own, for the mscut benchmark.
//
//   memwatch COMMAND [ARG]...
//
// Runs COMMAND with stdin and stdout on /dev/null (stderr is left as it is)
// and reads /proc/PID/status of it and of every process it starts about
// every millisecond while it runs. Prints one line, sizes in KiB, times in
// seconds:
//
//   anon=     the largest sum of RssAnon over the command's processes at
//             one reading: memory of their own (heap, stacks, and pages of
//             a private file mapping they wrote to). For a pipeline run by
//             a shell that is the shell and every stage together.
//   anon_max= the largest RssAnon of any one of those processes
//   file=     the largest sum of RssFile at one reading: page-cache pages
//             they had mapped, which belong to the file and cost no memory
//             of their own
//   peak=     the largest VmHWM of any one process (ru_maxrss): its anon and
//             file pages together at their highest
//   user= sys= CPU time of all the processes, user and system
//   wall=     the run's wall time, from the start to the command's exit
//   samples=  how many readings were taken
//
// The exit status is the command's. Peak RSS counts a mapped file's pages,
// which are the page cache's and are there whether the tool runs or not;
// RssAnon is what the run itself needs.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// The number after "Name:" in a status text, or -1 when it has none.
long Field(const char* text, const char* name) {
  const char* at = std::strstr(text, name);
  if (at == nullptr) return -1;
  return std::strtol(at + std::strlen(name), nullptr, 10);
}

// Reads /proc/PID/status into text; false when the process is gone.
bool ReadStatus(pid_t pid, char* text, std::size_t room) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, text, room - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  return true;
}

bool Known(const std::vector<pid_t>& pids, pid_t pid) {
  for (pid_t p : pids)
    if (p == pid) return true;
  return false;
}

// Adds to pids every process whose parent is already in it. Without
// /proc/PID/task/TID/children on every kernel, the one way is a walk of /proc.
void FindChildren(std::vector<pid_t>& pids) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  char text[8192];
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || Known(pids, static_cast<pid_t>(pid))) continue;
    if (!ReadStatus(static_cast<pid_t>(pid), text, sizeof text)) continue;
    long parent = Field(text, "\nPPid:");
    if (parent > 0 && Known(pids, static_cast<pid_t>(parent)))
      pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: memwatch COMMAND [ARG]...\n");
    return 2;
  }
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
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

  // The command and the processes it started. A pid stays listed after its
  // process ends: reading it then fails, and should the number be taken
  // again, the newcomer's parent is not one of ours.
  std::vector<pid_t> pids{pid};
  long anon = 0, anon_max = 0, file = 0, samples = 0;
  char text[8192];
  const timespec tick{0, 1000L * 1000};
  for (long round = 0;; ++round) {
    // New stages start early; after the first 50 ms a walk of /proc every
    // 10 ms is enough and keeps the readings close to a millisecond apart.
    if (round < 50 || round % 10 == 0) FindChildren(pids);
    long anon_now = 0, file_now = 0;
    bool any = false;
    for (pid_t p : pids) {
      if (!ReadStatus(p, text, sizeof text)) continue;
      long a = Field(text, "RssAnon:");
      long f = Field(text, "RssFile:");
      if (a < 0 || f < 0) continue;  // a zombie has no memory lines
      if (p != pid && !Known(pids, static_cast<pid_t>(Field(text, "\nPPid:")))) continue;
      any = true;
      anon_now += a;
      file_now += f;
      if (a > anon_max) anon_max = a;
    }
    if (any) {
      ++samples;
      if (anon_now > anon) anon = anon_now;
      if (file_now > file) file = file_now;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      timespec stop{};
      ::clock_gettime(CLOCK_MONOTONIC, &stop);
      const double wall = static_cast<double>(stop.tv_sec - start.tv_sec) +
                          static_cast<double>(stop.tv_nsec - start.tv_nsec) / 1e9;
      rusage usage{};
      ::getrusage(RUSAGE_CHILDREN, &usage);
      std::printf(
          "anon=%ld anon_max=%ld file=%ld peak=%ld user=%.3f sys=%.3f wall=%.3f samples=%ld\n",
          anon, anon_max, file, usage.ru_maxrss, Seconds(usage.ru_utime), Seconds(usage.ru_stime),
          wall, samples);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::nanosleep(&tick, nullptr);
  }
}
