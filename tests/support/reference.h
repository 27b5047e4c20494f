// The rule as first written down, plain and slow, for checking the tool
// against: walk the lines from the last to the first, deleting a line
// without "ms" and cutting a kept one before its first space.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mscut::test {

inline std::vector<std::string> ReverseWalk(std::vector<std::string> lines) {
  for (std::size_t i = lines.size(); i-- > 0;) {
    const std::string s = lines[i];
    if (s.find("ms") != std::string::npos) {
      std::size_t p = s.find(' ');
      lines[i] = p == std::string::npos ? "" : s.substr(0, p);
    } else {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return lines;
}

}  // namespace mscut::test
