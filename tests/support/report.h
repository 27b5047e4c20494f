// The error report as a test expects it, with the code place masked.
#pragma once

#include <regex>
#include <string>

#include "support/process.h"

namespace mscut::test {

// The module the report names: the binary's own file name (mscut, mscut.exe).
inline std::string ModuleName() {
  const std::string path = MscutPath();
  return path.substr(path.find_last_of("/\\") + 1);
}

// The report's two lines and the empty one after them.
inline std::string Report(const std::string& kind, const std::string& message) {
  return "Exception " + kind + " in module " + ModuleName() + " at XXXXXXXX.\r\n" + message +
         "\r\n\r\n";
}

// The report of a run whose file, at the full path `full`, changed under it:
// while the run read it, or after.
inline std::string ChangedReport(const std::string& full, bool while_read) {
  return Report("EReadError", "File \"" + full +
                                  (while_read ? "\" changed while it was read."
                                              : "\" was rotated, replaced, removed or written to "
                                                "since it was read, and is left as it is."));
}

// The report with its code place replaced by XXXXXXXX.
inline std::string Masked(const std::string& err) {
  return std::regex_replace(err, std::regex(" at [0-9A-F]{8}\\."), " at XXXXXXXX.");
}

}  // namespace mscut::test
