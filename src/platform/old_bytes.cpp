/*
 * Fills a window by repeated calls to the virtual Read, relying on Taken() to advance with each
 * one, since that count bounds the next request and decides when the end is checked.
 */
#include "platform/old_bytes.h"

#include <algorithm>

namespace mscut::platform {

OldBytes::WindowRead OldBytes::ReadWindow(char* buffer, std::size_t room) {
  WindowRead window;
  const std::uint64_t size = Size();
  while (window.got < room && Taken() < size) {
    // With 100 bytes of room and 30 left before the size, this asks for 30.
    const std::size_t read_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(room - window.got, size - Taken()));
    std::size_t got = 0;
    if (SysError error = Read(buffer + window.got, read_size, got)) {
      window.error = error;
      return window;
    }
    if (got == 0) {  // they ended before their size
      window.whole = false;
      return window;
    }
    window.got += got;
  }
  // Also reached when the size is 0, where the loop never ran.
  if (Taken() == size) {
    char beyond = 0;
    std::size_t past = 0;
    if (SysError error = Read(&beyond, 1, past)) {
      window.error = error;
      return window;
    }
    window.whole = past == 0;
    window.ended = window.whole;
  }
  return window;
}

}  // namespace mscut::platform
