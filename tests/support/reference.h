// The rule, plainly, for checking the tool against. As first written down,
// and slow: split the text at CR LF, LF or a lone CR, walk the lines from
// the last to the first, deleting a line without "ms" and cutting a kept one
// before its first space, and write each line that remains with CR LF. And
// in one pass over the text, for texts of megabytes and for many of them.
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

// The same rule in one pass: lines end at CR LF, LF or a lone CR; every
// line as it is, or only those that hold "ms" (when `kept`), each cut before
// its first space (to nothing when it has none); each written with CR LF.
inline std::string Rule(std::string_view text, bool kept = true) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (!kept) {
      out += std::string(line) + "\r\n";
    } else if (line.find("ms") != std::string_view::npos) {
      const std::size_t space = line.find(' ');
      out += std::string(line.substr(0, space == std::string_view::npos ? 0 : space)) + "\r\n";
    }
    at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return out;
}

}  // namespace mscut::test
