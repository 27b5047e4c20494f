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

std::string_view StandardText(ErrorKind kind) {
  switch (kind) {
    case kEWriteError:
      return "Stream write error";
    case kEOutOfMemory:
      return "Out of memory";
    default:
      return "";
  }
}

namespace {

// The place named by a return address: it lies just past the call, and one
// byte back is inside the call instruction, which still belongs to the
// raising function even when the call is its last instruction.
const void* CallerPlace(const void* return_address) {
  return static_cast<const char*>(return_address) - 1;
}

}  // namespace

[[gnu::noinline]] void Raise(ErrorKind kind, std::string message) {
  throw Error(kind, std::move(message),
              CallerPlace(__builtin_extract_return_addr(__builtin_return_address(0))));
}

[[gnu::noinline]] void Raise(ErrorKind kind) {
  throw Error(kind, std::string(StandardText(kind)),
              CallerPlace(__builtin_extract_return_addr(__builtin_return_address(0))));
}

}  // namespace mscut
