// What mscut asks of the machine it runs on: how many processors it may
// use, threads to run on them, and how its large blocks of memory are best
// backed.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include "platform/handle.h"
#else
#include <pthread.h>
#endif

namespace mscut::platform {

// The number of processors this process may run on (its affinity), at least 1.
unsigned UsableProcessors();

// Asks the system to back a large block with large pages, which take one
// fault where small ones take hundreds. Only a hint: nothing happens where
// the system has no such pages.
void AdviseHugePages(void* block, std::size_t size);

// A thread of the line work. Its stack is small, and given back whole when
// it is joined: a default stack for each processor (8 MiB each on Linux)
// would take address space that the file's lines may need.
class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Joins a thread still running.
  ~Thread() { Join(); }

  // Runs body(arg) on a new thread; body must not throw. False when no
  // thread can be had (a process limit, short memory): nothing runs then.
  [[nodiscard]] bool Start(void (*body)(void*), void* arg);
  // Waits for the thread, if started, to end.
  void Join();

 private:
  friend struct ThreadEntry;  // each system's start of the thread
  static constexpr std::size_t kStack = std::size_t{256} << 10;

  void (*body_)(void*) = nullptr;
  void* arg_ = nullptr;
  bool running_ = false;
#ifdef _WIN32
  OwnedHandle thread_;  // the system gives the stack back itself
#else
  pthread_t thread_{};
  void* stack_ = nullptr;  // mapped by mscut, with a guard page below it
  std::size_t stack_size_ = 0;
#endif
};

}  // namespace mscut::platform
