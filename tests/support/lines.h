// Line lists made the way mscut makes them, through the splitter, and their
// lines as strings to compare with what a test expects.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lines/bytes.h"
#include "lines/line_list.h"
#include "lines/line_split.h"

namespace mscut::test {

// The lines of a text such as "a\nb\n", split in pieces that begin at or
// after the cuts.
inline LineList ListOf(std::string_view text, const std::vector<std::size_t>& cuts = {}) {
  Bytes bytes(text.size());
  if (!text.empty()) std::memcpy(bytes.Data(), text.data(), text.size());
  bool nul = false;
  return SplitLines(std::move(bytes), cuts, nul);
}

// A list of the given lines, each ended by LF.
inline LineList ListOf(const std::vector<std::string>& lines,
                       const std::vector<std::size_t>& cuts = {}) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return ListOf(text, cuts);
}

inline std::vector<std::string> Lines(const LineList& list) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < list.Count(); ++i) lines.emplace_back(list.Get(i));
  return lines;
}

}  // namespace mscut::test
