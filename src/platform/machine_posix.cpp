#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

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
  // madvise takes whole pages: the pages that lie inside the block.
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t end = (begin + size) & ~(page - 1);
#if defined(MADV_HUGEPAGE)
  if (first < end) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)first;
  (void)end;
#endif
}

}  // namespace mscut::platform
