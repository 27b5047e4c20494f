#include <windows.h>

#include <bitset>
#include <limits>

#include "platform/machine.h"

namespace mscut::platform {

unsigned UsableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) return 1;
  return static_cast<unsigned>(
      std::bitset<std::numeric_limits<DWORD_PTR>::digits>(process).count());
}

// Large pages on Windows need a privilege that users do not have: nothing
// to ask for.
void AdviseHugePages(void*, std::size_t) {}

}  // namespace mscut::platform
