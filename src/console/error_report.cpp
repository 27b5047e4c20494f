#include "console/error_report.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "console/console_text.h"
#include "platform/process.h"
#include "platform/std_streams.h"

namespace mscut {

std::string FormatReport(const Error& error, const std::string& program,
                         unsigned long long offset) {
  char where[32];
  std::snprintf(where, sizeof where, "%08llX", offset);
  // Built by concatenation: the message holds the user's path and must never
  // act as a format.
  std::string report = "Exception ";
  report += KindName(error.Kind());
  report += " in module ";
  report += program;
  report += " at ";
  report += where;
  report += ".\r\n";
  report += error.Message();
  if (!error.Message().empty() && error.Message().back() != '.') report += '.';
  report += "\r\n";
  return report;
}

namespace {

// Writes out pending standard output, then the report and one more CR LF on
// standard error. The process is to end with exit status 1 afterwards.
void ReportError(const Error& error) {
  // A message written before the error comes first; if that fails there is
  // nothing better to do than report the error itself.
  StdOut().Flush();
  std::string report = platform::ToConsoleCodePage(
      FormatReport(error, platform::ProgramName(), platform::ImageOffset(error.Where())));
  report += "\r\n";
  platform::WriteStd(platform::StdStream::kError, report.data(), report.size());
}

// Memory ran out, or a size was too large to hold at all: the report is
// made from a fixed text, with the handler itself as the place. The run's
// exit status.
[[gnu::noinline]] int ReportOutOfMemory() {
  static const Error error(
      kEOutOfMemory, std::string(StandardText(kEOutOfMemory)),
      // Through an integer: a function pointer has no direct cast to void*.
      reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(&ReportOutOfMemory)));
  platform::OfferUnhandledError(nullptr);
  ReportError(error);
  return 1;
}

}  // namespace

int RunGuarded(void (*run)()) {
  try {
    run();
  } catch (const Error& error) {
    platform::OfferUnhandledError(error.Where());
    ReportError(error);
    return 1;
  } catch (const std::bad_alloc&) {
    return ReportOutOfMemory();
  } catch (const std::length_error&) {
    return ReportOutOfMemory();
  }
  // A failure of this last write is not reported: the run is over.
  StdOut().Flush();
  return 0;
}

}  // namespace mscut
