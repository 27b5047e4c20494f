#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/machine.h"

namespace mscut::platform {

unsigned UsableProcessors() {
  // A set large enough for any machine's processors; sched_getaffinity fails
  // with EINVAL while the set is too small for the kernel's.
  for (int count = 1024; count <= (1 << 20); count *= 4) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (set == nullptr) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set);
    const bool got = ::sched_getaffinity(0, size, set) == 0;
    const int usable = got ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got) return usable > 0 ? static_cast<unsigned>(usable) : 1;
  }
  return 1;
}

void AdviseHugePages(void* block, std::size_t size) {
  // A block smaller than a large page (2 MiB on x86-64, at least that
  // elsewhere) cannot hold one: not worth a call.
  if (size < (std::size_t{2} << 20)) return;
  // madvise takes whole pages: all those that the block touches. A block of
  // its own mapping, as the C library gives a large one, then stays one
  // range to the system, which it can grow without a copy; advice for only
  // the pages inside would split it in two, and mremap fails on a block that
  // spans two, so that the block would be copied into twice its memory.
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = begin & ~(page - 1);
  const std::uintptr_t end = (begin + size + page - 1) & ~(page - 1);
#if defined(MADV_HUGEPAGE)
  if (first < end) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)first;
  (void)end;
#endif
}

struct ThreadEntry {
  static void* Enter(void* thread) {
    auto* self = static_cast<Thread*>(thread);
    self->body_(self->arg_);
    return nullptr;
  }
};

bool Thread::Start(void (*body)(void*), void* arg) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // The stack is mscut's own, so that it is unmapped at the join: the C
  // library keeps the stacks it makes for threads to come. One page below
  // it (stacks grow down on every processor mscut is built for) is left
  // inaccessible, so that an overflow stops the run instead of writing
  // over other memory.
  const std::size_t size =
      (std::max<std::size_t>(kStack, PTHREAD_STACK_MIN) + page - 1) / page * page;
  void* block = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (block == MAP_FAILED) return false;
  pthread_attr_t attributes;
  bool started = ::mprotect(block, page, PROT_NONE) == 0 && ::pthread_attr_init(&attributes) == 0;
  if (started) {
    body_ = body;
    arg_ = arg;
    // The thread starts with every signal blocked, and keeps them so: a stop
    // that mscut's own thread holds back is never taken by another.
    sigset_t all, was;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &was);
    started = ::pthread_attr_setstack(&attributes, static_cast<char*>(block) + page, size) == 0 &&
              ::pthread_create(&thread_, &attributes, ThreadEntry::Enter, this) == 0;
    ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
    ::pthread_attr_destroy(&attributes);
  }
  if (!started) {
    ::munmap(block, size + page);
    return false;
  }
  stack_ = block;
  stack_size_ = size + page;
  running_ = true;
  return true;
}

void Thread::Join() {
  if (!running_) return;
  ::pthread_join(thread_, nullptr);
  ::munmap(stack_, stack_size_);
  running_ = false;
}

}  // namespace mscut::platform
