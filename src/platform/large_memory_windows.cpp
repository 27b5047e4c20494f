// Large blocks on Windows.
#include <cstdlib>

#include "platform/process.h"

namespace mscut::platform {

// The heap already maps large blocks on their own; large pages would need a
// privilege that users do not hold.
void* AllocateLarge(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

void* ResizeLarge(void* block, std::size_t, std::size_t new_size) {
  return std::realloc(block, new_size == 0 ? 1 : new_size);
}

void FreeLarge(void* block, std::size_t) { std::free(block); }

}  // namespace mscut::platform
