// The rule as first written down, plain and slow, for checking the tool
// against: split the text at CR LF, LF or a lone CR, walk the lines from the
// last to the first, deleting a line without "ms" and cutting a kept one
// before its first space, and write each line that remains with CR LF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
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

// The lines of a text, a byte at a time: a line ends at CR LF, LF or a lone
// CR, and a last line may have no end.
inline std::vector<std::string> ReferenceLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines.push_back(line);
      line.clear();
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += text[i];
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The text's lines, walked by the rule when `filter`, each followed by CR LF.
inline std::string ReferenceRewrite(std::string_view text, bool filter = true) {
  std::vector<std::string> lines = ReferenceLines(text);
  if (filter) lines = ReverseWalk(std::move(lines));
  std::string joined;
  for (const std::string& line : lines) joined += line + "\r\n";
  return joined;
}

}  // namespace mscut::test
