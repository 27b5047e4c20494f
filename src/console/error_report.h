// The top-level handler: the one place where errors are caught.
#pragma once

#include <string>

#include "common/error.h"

namespace mscut {

// "Exception <kind> in module <program> at <offset>." CR LF <message>, with
// a period added unless the message is empty or ends with one, CR LF.
std::string FormatReport(const Error& error, const std::string& program, unsigned long long offset);

// Runs the tool inside the handler; returns the process's exit status. An
// error that ends the run is reported (ReportError) on standard error, after
// whatever standard output still holds.
int RunGuarded(void (*run)());

}  // namespace mscut
