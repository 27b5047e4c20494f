// A small log and what mscut makes of it: a kept line cut at its space, a
// dropped one, and one kept with a CR LF end; and what a run without a file
// says.
#pragma once

namespace mscut::test {

inline constexpr char kBefore[] = "first 10ms\nsecond\nthird 3 ms\r\n";
inline constexpr char kAfter[] = "first\r\nthird\r\n";

inline constexpr char kNoParams[] = "No params\r\nuse command line\r\n";

}  // namespace mscut::test
