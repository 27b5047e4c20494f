// The lines of a text split, filtered and joined in pieces on threads must
// be those of the text in one piece, wherever the pieces begin.
#include "lines/line_split.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lines/line_filter.h"
#include "lines/line_join.h"
#include "support/lines.h"

namespace mscut {
namespace {

struct Result {
  std::vector<std::string> lines;  // as split
  bool nul = false;
  std::string joined;  // once filtered and joined
};

Result SplitFilterJoin(const std::string& text, const std::vector<std::size_t>& cuts) {
  Bytes bytes(text.size());
  if (!text.empty()) std::memcpy(bytes.Data(), text.data(), text.size());
  Result result;
  LineList list = SplitLines(std::move(bytes), cuts, result.nul);
  result.lines = test::Lines(list);
  FilterLines(list);
  const Bytes joined = JoinLines(list);
  result.joined.assign(joined.Data(), joined.Size());
  return result;
}

void ExpectSame(const Result& one, const Result& pieces, const std::string& text,
                const std::vector<std::size_t>& cuts) {
  ASSERT_EQ(one.lines, pieces.lines)
      << testing::PrintToString(text) << testing::PrintToString(cuts);
  ASSERT_EQ(one.nul, pieces.nul) << testing::PrintToString(text) << testing::PrintToString(cuts);
  ASSERT_EQ(one.joined, pieces.joined)
      << testing::PrintToString(text) << testing::PrintToString(cuts);
}

TEST(SplitLines, PiecesGiveWhatOnePieceGivesWhereverTheyBegin) {
  std::mt19937 random(7);
  // Dense in line ends and "ms", with now and then a long line, so that
  // a piece begins at, inside and right after every CR, LF, CR LF and "ms",
  // and short lines end right before another piece's bytes.
  const char alphabet[] = "\r\n\r\nms ms xy";
  for (int round = 0; round < 24; ++round) {
    std::string text(random() % 100, 'x');
    for (char& c : text) c = alphabet[random() % (sizeof alphabet - 1)];
    if (round % 4 == 0 && !text.empty()) text.insert(random() % text.size(), 90, 'y');
    if (round % 10 == 0 && !text.empty()) text[random() % text.size()] = '\0';
    const Result one = SplitFilterJoin(text, {});
    // Three cuts in a row from every third offset: a piece begins near
    // every offset once, next to empty pieces, before a long one.
    for (std::size_t at = 0; at <= text.size() + 1; at += 3) {
      const std::vector<std::size_t> cuts = {at, at + 1, at + 2, at + 3 + random() % 40};
      ExpectSame(one, SplitFilterJoin(text, cuts), text, cuts);
    }
  }
}

}  // namespace
}  // namespace mscut
