#include <windows.h>

#include <process.h>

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

struct ThreadEntry {
  static unsigned __stdcall Enter(void* thread) {
    auto* self = static_cast<Thread*>(thread);
    self->body_(self->arg_);
    return 0;
  }
};

bool Thread::Start(void (*body)(void*), void* arg) {
  body_ = body;
  arg_ = arg;
  // Started through the C library, which sets up its own for the thread.
  // The size is what is reserved, not what is first committed; the system
  // gives the stack back itself when the thread ends.
  const std::uintptr_t thread = ::_beginthreadex(nullptr, kStack, ThreadEntry::Enter, this,
                                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) return false;
  thread_.Reset(reinterpret_cast<HANDLE>(thread));
  running_ = true;
  return true;
}

void Thread::Join() {
  if (!running_) return;
  ::WaitForSingleObject(thread_.Get(), INFINITE);
  thread_.Reset();
  running_ = false;
}

}  // namespace mscut::platform
