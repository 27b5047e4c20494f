// The vector scans must give exactly what the plain loops give, wherever a
// line end, an "ms" or a space falls relative to the 16- and 64-byte blocks.
#include "lines/line_scan.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/reference.h"

namespace mscut::scan {
namespace {

// Each byte that a block's bits tell of, at each place in the block, among
// bytes of every kind.
TEST(LineScan, BlockBitsAgreeForEveryByteAtEveryPlace) {
  const char kKinds[] = {'\n', '\r', 'm', 's', ' ', '\0', 'x', '\x80'};
  std::mt19937 random(9);
  auto same = [](const BlockBits& a, const BlockBits& b) {
    return a.ends == b.ends && a.crs == b.crs && a.ms == b.ms && a.ss == b.ss &&
           a.spaces == b.spaces && a.nuls == b.nuls;
  };
  for (int round = 0; round < 200; ++round) {
    for (std::size_t at = 0; at < kBlock; ++at) {
      std::string block(kBlock, 'x');
      if (round % 2 == 1) {
        for (char& c : block) c = kKinds[random() % sizeof kKinds];
      }
      block[at] = kKinds[round % sizeof kKinds];
      const BlockBits plain = BitsScalar(block.data());
      ASSERT_TRUE(same(BitsVector(block.data()), plain)) << at << " " << round;
#if defined(MSCUT_VECTOR_AVX2)
      if (HaveAvx2()) {
        ASSERT_TRUE(same(BitsAvx2(block.data()), plain)) << at << " " << round;
      }
#endif
      const std::uint64_t bit = std::uint64_t{1} << at;
      ASSERT_EQ((plain.ends & bit) != 0, block[at] == '\n' || block[at] == '\r');
      ASSERT_EQ((plain.nuls & bit) != 0, block[at] == '\0');
    }
  }
}

// Cuts `text` as a piece that begins `from` bytes into its buffer, among
// bytes before and after it that would change the answer if they were
// taken for its own, and checks the result, the NUL it tells of, and that
// nothing is written before the output or further past it than the cut
// may write.
void ExpectCut(const std::string& text, std::size_t from) {
  std::string buffer;
  while (buffer.size() < from) buffer += "ms m";
  buffer.resize(from);
  buffer += text;
  while (buffer.size() < from + text.size() + kSlack) buffer += "s m\n";
  const bool has_nul = text.find('\0') != std::string::npos;
  for (const CutLoop& loop : CutLoops()) {
    for (bool kept : {false, true}) {
      const std::string expected = test::Rule(text, kept);
      const std::size_t guard = 16;
      std::string out(guard + 2 * text.size() + 2 + kCutReach + guard, '#');
      bool nul = !has_nul;
      const std::size_t made = (kept ? loop.kept : loop.every)(
          buffer.data(), from, from + text.size(), out.data() + guard, nul);
      ASSERT_EQ(out.substr(guard, made), expected)
          << loop.name << (kept ? " kept " : " every ") << testing::PrintToString(text) << " from "
          << from;
      ASSERT_EQ(nul, has_nul) << loop.name << " " << testing::PrintToString(text);
      ASSERT_EQ(out.substr(0, guard), std::string(guard, '#')) << loop.name;
      ASSERT_EQ(out.substr(guard + made + kCutReach),
                std::string(out.size() - guard - made - kCutReach, '#'))
          << loop.name << " " << testing::PrintToString(text);
    }
  }
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text += part;
  return text;
}

// Lines that cross blocks, kept parts of every size around the copy's
// blocks, "ms" and the first space at every place relative to a block, a
// CR LF split by a block's edge, blocks that end many kept lines.
TEST(LineScan, CutsGiveTheRuleWhereverLinesAndTheirBytesFall) {
  for (std::size_t lead = 0; lead < 2 * kBlock + 3; ++lead) {
    const std::string before(lead, 'a');
    for (std::size_t size : {0, 1, 31, 32, 33, 63, 64, 65, 96, 130}) {
      const std::string part(size, 'k');
      ExpectCut(Join({before, "\n", part, " ms x\r\nb"}), 0);
      ExpectCut(Join({before, "m", "s", part, " y\r"}), 1);
      ExpectCut(Join({part, "ms\n", before, " ms\r\r\n"}), 3);
    }
    ExpectCut(before + "\r\nms\nms\nms x\nms\r\nms", 0);
    ExpectCut(before + std::string(3, '\0') + "ms x\n", 0);
  }
  std::mt19937 random(10);
  const char kBytes[] = {'m', 's', ' ', '\r', '\n', 'a', 'm', 's', 'x', 'y'};
  for (int round = 0; round < 3000; ++round) {
    std::string text(random() % 400, 'x');
    for (char& c : text) c = kBytes[random() % sizeof kBytes];
    if (round % 50 == 0 && !text.empty()) text[random() % text.size()] = '\0';
    ExpectCut(text, random() % 3);
  }
}

}  // namespace
}  // namespace mscut::scan
