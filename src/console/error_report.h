// The top-level handler: the one place where errors are caught.
#pragma once

#include <string>

#include "common/error.h"

namespace mscut {

// "Exception <kind> in module <program> at <offset>." CR LF <message>, with
// a period added unless the message is empty or ends with one, CR LF.
std::string FormatReport(const Error& error, const std::string& program, unsigned long long offset);

// Writes out pending standard output, then the report and one more CR LF on
// standard error. The process is to end with exit status 1 afterwards.
void ReportError(const Error& error);

// Runs the tool inside the handler; returns the process's exit status.
int RunGuarded(void (*run)());

}  // namespace mscut
