// The process on Linux.
#include <signal.h>
#include <sys/auxv.h>
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux_support.h"
#include "platform/process.h"
#include "platform/std_streams.h"

// The first byte of the executable's image, provided by the linker under
// this name.
extern "C" const char __executable_start;  // NOLINT(bugprone-reserved-identifier)

namespace mscut::platform {

namespace {

int g_argc = 0;
char** g_argv = nullptr;
std::string g_program;

std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void Startup(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
  // The name the program was started by, taken now: the file behind it may
  // be replaced or removed while it runs, and /proc may not be there.
  const char* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (started == nullptr) started = argc > 0 ? argv[0] : "";
  g_program = BaseName(started);
  TakeStandardStreams();
  // A closed pipe and a file-size limit are failed writes, reported like any
  // other, instead of signals that end the run without a word.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  // The threads of the line work allocate seldom, so they share one heap.
  // A heap of its own for each would reserve 64 MiB of address space per
  // thread (on 64-bit), which the file's lines may need under a limit.
  ::mallopt(M_ARENA_MAX, 1);
  // A large block is a mapping of its own, which grows by remapping, in
  // place or not, without a copy. The C library would otherwise raise this
  // bar after each large block freed, and a block under it grows by a copy
  // that needs its memory twice.
  ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
#endif
}

std::vector<std::string> Arguments() {
  std::vector<std::string> args;
  for (int i = 1; i < g_argc; ++i) {
    if (g_argv[i][0] != '\0') args.emplace_back(g_argv[i]);
  }
  return args;
}

std::string ProgramName() { return g_program; }

std::uintptr_t ImageOffset(const void* address) {
  return reinterpret_cast<std::uintptr_t>(address) -
         reinterpret_cast<std::uintptr_t>(&__executable_start);
}

void OfferUnhandledError(const void*) {}

}  // namespace mscut::platform
