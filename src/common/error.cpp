#include "common/error.h"

namespace mscut {

[[gnu::noinline]] void Raise(std::string_view kind, std::string message) {
  // The return address lies just past the call; one byte back is inside the
  // call instruction, which still belongs to the raising function even when
  // the call is its last instruction.
  const char* back =
      static_cast<const char*>(__builtin_extract_return_addr(__builtin_return_address(0)));
  throw Error(kind, std::move(message), back - 1);
}

}  // namespace mscut
