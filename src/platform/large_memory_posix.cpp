// Large blocks on POSIX.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "platform/process.h"

namespace mscut::platform {

// Blocks from this size on are mapped on their own, backed by large pages
// where the system has them, and grown by remapping instead of copying.
constexpr std::size_t kLargeBlock = std::size_t{4} << 20;

void* AllocateLarge(std::size_t size) {
  if (size < kLargeBlock) return std::malloc(size == 0 ? 1 : size);
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  // Advised whole, so that the mapping stays one piece that mremap can move.
  ::madvise(block, size, MADV_HUGEPAGE);
  return block;
}

void* ResizeLarge(void* block, std::size_t old_size, std::size_t new_size) {
  if (old_size < kLargeBlock && new_size < kLargeBlock)
    return std::realloc(block, new_size == 0 ? 1 : new_size);
  if (old_size >= kLargeBlock && new_size >= kLargeBlock) {
    void* moved = ::mremap(block, old_size, new_size, MREMAP_MAYMOVE);
    return moved == MAP_FAILED ? nullptr : moved;
  }
  void* fresh = AllocateLarge(new_size);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, block, old_size < new_size ? old_size : new_size);
  FreeLarge(block, old_size);
  return fresh;
}

void FreeLarge(void* block, std::size_t size) {
  if (block == nullptr) return;
  if (size < kLargeBlock) {
    std::free(block);
  } else {
    ::munmap(block, size);
  }
}

}  // namespace mscut::platform
