// A small log and what mscut makes of it: a kept line cut at its space, a
// dropped one, and one kept with a CR LF end; and what a run without a file
// says.
#pragma once

#include <string>

namespace mscut::test {

inline constexpr char kBefore[] = "first 10ms\nsecond\nthird 3 ms\r\n";
inline constexpr char kAfter[] = "first\r\nthird\r\n";

inline constexpr char kNoParams[] = "No params\r\nuse command line\r\n";

// A log's bytes, and what mscut makes of them.
struct Contents {
  std::string before;
  std::string after;
};

// A log of `count` requests whose new content is shorter than the old (each
// request kept and cut, a heartbeat line after it dropped), or a byte longer:
// its lines keep their size ("<n>ms " and LF become "<n>ms" and CR LF), and
// its last, with no end, gains one.
inline Contents RequestLog(int count, bool grows) {
  Contents c;
  for (int i = 0; i < count; ++i) {
    if (grows) {
      c.before += std::to_string(i) + "ms \n";
      c.after += std::to_string(i) + "ms\r\n";
    } else {
      c.before += "GET/" + std::to_string(i) + " took 5ms\nheartbeat\n";
      c.after += "GET/" + std::to_string(i) + "\r\n";
    }
  }
  if (grows) {
    c.before += "endms ";
    c.after += "endms\r\n";
  }
  return c;
}

}  // namespace mscut::test
