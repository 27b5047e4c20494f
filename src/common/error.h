// The one error type of mscut: a kind name, a message, and the code address
// at which it was raised. Operations raise it; only the top-level handler
// catches it and reports it.
#pragma once

#include <string>
#include <string_view>

namespace mscut {

// The kinds that can end a run.
inline constexpr std::string_view kEFOpenError = "EFOpenError";
inline constexpr std::string_view kEFCreateError = "EFCreateError";
inline constexpr std::string_view kEReadError = "EReadError";
inline constexpr std::string_view kEWriteError = "EWriteError";
inline constexpr std::string_view kEInOutError = "EInOutError";
inline constexpr std::string_view kEOutOfMemory = "EOutOfMemory";

class Error {
 public:
  Error(std::string_view kind, std::string message, const void* where)
      : kind_(kind), message_(std::move(message)), where_(where) {}

  std::string_view Kind() const { return kind_; }
  const std::string& Message() const { return message_; }
  // An address inside the code that raised the error.
  const void* Where() const { return where_; }

 private:
  std::string_view kind_;
  std::string message_;
  const void* where_;
};

// Throws an Error whose place is the code that called Raise. Callers build
// the message first and call Raise themselves, so that the place named in a
// report is the function that found the failure, not a helper.
[[noreturn]] void Raise(std::string_view kind, std::string message);

}  // namespace mscut
