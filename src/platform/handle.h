// The system's handles on open files and folders, and the one class that
// owns one, closing it when it goes.
#pragma once

#include <cstdint>

namespace mscut::platform {

// An open file or folder as the system hands it out: a descriptor on Linux,
// a HANDLE on Windows (which is a void*; <windows.h> stays in the Windows
// files).
#ifdef _WIN32
using NativeHandle = void*;
// INVALID_HANDLE_VALUE, what a failed open gives.
inline NativeHandle NoHandle() { return reinterpret_cast<NativeHandle>(std::intptr_t{-1}); }
inline bool IsHandle(NativeHandle handle) { return handle != NoHandle() && handle != nullptr; }
#else
using NativeHandle = int;
inline constexpr NativeHandle NoHandle() { return -1; }
inline constexpr bool IsHandle(NativeHandle handle) { return handle >= 0; }
#endif

// An open file or folder that is closed when the object goes away. Moved,
// never copied. Windows also has APIs that fail with nullptr instead of
// INVALID_HANDLE_VALUE; neither value is a handle, and neither is closed.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(NativeHandle handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.Release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { Reset(); }

  NativeHandle Get() const { return handle_; }
  explicit operator bool() const { return IsHandle(handle_); }
  // Gives the handle up without closing it.
  NativeHandle Release() {
    const NativeHandle handle = handle_;
    handle_ = NoHandle();
    return handle;
  }
  // Closes the handle held, if any, and holds this one.
  void Reset(NativeHandle handle = NoHandle()) noexcept;

 private:
  NativeHandle handle_ = NoHandle();
};

}  // namespace mscut::platform
