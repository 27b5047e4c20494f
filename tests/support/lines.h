// A line list's lines as strings, to compare with what a test expects.
#pragma once

#include <string>
#include <vector>

#include "lines/line_list.h"

namespace mscut::test {

inline std::vector<std::string> Lines(const LineList& list) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < list.Count(); ++i) lines.emplace_back(list.Get(i));
  return lines;
}

}  // namespace mscut::test
