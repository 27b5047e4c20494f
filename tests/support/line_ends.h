// Texts and the lines that a file of each holds: a line ends at CR LF, LF or
// a lone CR, LF CR is two line ends, a last line may have none, and bytes
// are taken as they are.
#pragma once

#include <string>
#include <vector>

namespace mscut::test {

struct SplitCase {
  std::string bytes;
  std::vector<std::string> lines;
};

inline const SplitCase kLineEnds[] = {
    {"a\r\nb\r\n", {"a", "b"}},
    {"a\nb", {"a", "b"}},
    {"a\n\rb", {"a", "", "b"}},  // LF CR is two line ends
    {"a\r\r\nb", {"a", "", "b"}},
    {"a\rb\nc\r\nd", {"a", "b", "c", "d"}},
    {"\r\n\r\n", {"", ""}},
    {"x\ry\r", {"x", "y"}},
    {"\r", {""}},
    {"\r\r", {"", ""}},
    {"\n\n", {"", ""}},
    {"\n", {""}},
    {"", {}},
    {"no end", {"no end"}},
    {"\xEF\xBB\xBFhead\xFF\n", {"\xEF\xBB\xBFhead\xFF"}},  // bytes taken as they are
};

}  // namespace mscut::test
