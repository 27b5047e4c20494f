#include "common/error.h"

namespace mscut {

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case kEFOpenError:
      return "EFOpenError";
    case kEFCreateError:
      return "EFCreateError";
    case kEReadError:
      return "EReadError";
    case kEWriteError:
      return "EWriteError";
    case kEInOutError:
      return "EInOutError";
    case kEOutOfMemory:
      return "EOutOfMemory";
  }
  return "Exception";
}

[[gnu::noinline]] void Raise(ErrorKind kind, std::string message) {
  // The return address lies just past the call; one byte back is inside the
  // call instruction, which still belongs to the raising function even when
  // the call is its last instruction.
  const char* back =
      static_cast<const char*>(__builtin_extract_return_addr(__builtin_return_address(0)));
  throw Error(kind, std::move(message), back - 1);
}

}  // namespace mscut
