// What mscut asks of the machine it runs on: how many processors it may
// use, and how its large blocks of memory are best backed.
#pragma once

#include <cstddef>

namespace mscut::platform {

// The number of processors this process may run on (its affinity), at least 1.
unsigned UsableProcessors();

// Asks the system to back a large block with large pages, which take one
// fault where small ones take hundreds. Only a hint: nothing happens where
// the system has no such pages.
void AdviseHugePages(void* block, std::size_t size);

}  // namespace mscut::platform
