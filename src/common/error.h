// The one error type of mscut: a kind, a message, and the code address at
// which it was raised. Operations raise it; only the top-level handler
// catches it and reports it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace mscut {

// The kinds that can end a run.
enum class ErrorKind {
  kEFOpenError,
  kEFCreateError,
  kEReadError,
  kEWriteError,
  kEInOutError,
  kEOutOfMemory,
};
using enum ErrorKind;

// The kind's name, as the report shows it.
std::string_view KindName(ErrorKind kind);

// The message of a kind that always says the same ("Stream write error",
// "Out of memory"); empty for the kinds whose messages name a file or a
// code.
std::string_view StandardText(ErrorKind kind);

class Error {
 public:
  Error(ErrorKind kind, std::string message, const void* where)
      : kind_(kind), message_(std::move(message)), where_(where) {}

  ErrorKind Kind() const { return kind_; }
  const std::string& Message() const { return message_; }
  // An address inside the code that raised the error.
  const void* Where() const { return where_; }

 private:
  ErrorKind kind_;
  std::string message_;
  const void* where_;
};

// Throws an Error whose place is the code that called Raise. Callers build
// the message first and call Raise themselves, so that the place named in a
// report is the function that found the failure, not a helper.
[[noreturn]] void Raise(ErrorKind kind, std::string message);
// The same, with the kind's standard text.
[[noreturn]] void Raise(ErrorKind kind);

}  // namespace mscut
