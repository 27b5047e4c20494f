// The error report as a test expects it, with the code place masked.
#pragma once

#include <regex>
#include <string>

namespace mscut::test {

// The report's two lines and the empty one after them.
inline std::string Report(const std::string& kind, const std::string& message) {
  return "Exception " + kind + " in module mscut at XXXXXXXX.\r\n" + message + "\r\n\r\n";
}

// The report with its code place replaced by XXXXXXXX.
inline std::string Masked(const std::string& err) {
  return std::regex_replace(err, std::regex(" at [0-9A-F]{8}\\."), " at XXXXXXXX.");
}

}  // namespace mscut::test
