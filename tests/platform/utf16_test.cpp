/*
 * Checks the two conversions against each other and against fixed tables. Well-formed text and
 * lone surrogates must pass both ways unchanged, while bytes that encode nothing turn into U+FFFD,
 * a step that cannot be undone and so is tested in one direction only.
 */
#include "platform/utf16.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace mscut::platform {
namespace {

TEST(Utf16, ConvertsEachFormOfCodeUnits) {
  const std::pair<std::u16string, std::string> cases[] = {
      {u"", ""},
      {u"a.txt", "a.txt"},
      {u"\xe9", "\xc3\xa9"},
      {u"\x0436", "\xd0\xb6"},
      {u"\x20ac", "\xe2\x82\xac"},
      {u"\xd83d\xde00", "\xf0\x9f\x98\x80"},  // a pair is one character
      {u"\xd800", "\xed\xa0\x80"},            // a lone surrogate keeps its value
      {u"\xdc00x", "\xed\xb0\x80x"},
      {u"\xdbff\xd800", "\xed\xaf\xbf\xed\xa0\x80"},  // two highs are no pair
  };
  for (const auto& [wide, narrow] : cases) {
    EXPECT_EQ(Utf16ToUtf8(wide), narrow) << testing::PrintToString(narrow);
    EXPECT_EQ(Utf8ToUtf16(narrow), wide) << testing::PrintToString(narrow);
  }
}

TEST(Utf16, EveryUtf16StringSurvivesTheRoundTrip) {
  std::mt19937 random(7);
  // These units sit at the edges where the UTF-8 length changes (0x7f to 0x80, 0x7ff to 0x800) and
  // around the surrogate range, so random neighbours form pairs, lone halves and reversed halves.
  const char16_t units[] = {u'a',      u'\x7f',   u'\x80',   u'\x7ff',  u'\x800',
                            u'\xd7ff', u'\xd800', u'\xdbff', u'\xdc00', u'\xdfff',
                            u'\xe000', u'\xfffd', u'\xffff'};
  for (int round = 0; round < 1000; ++round) {
    std::u16string text;
    for (unsigned n = random() % 8; n > 0; --n) text += units[random() % std::size(units)];
    EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text) << testing::PrintToString(Utf16ToUtf8(text));
  }
}

TEST(Utf16, MalformedBytesBecomeReplacementCharacters) {
  // Each bad byte yields its own U+FFFD rather than one for the whole sequence: the two bytes of
  // the cut-short "\xe2\x82" give two.
  const std::pair<std::string, std::u16string> cases[] = {
      {"\xff", u"\xfffd"},
      {"a\x80z", u"a\xfffdz"},
      {"\xc0\xaf", u"\xfffd\xfffd"},                      // overlong
      {"\xe0\x80\xaf", u"\xfffd\xfffd\xfffd"},            // overlong
      {"\xe2\x82", u"\xfffd\xfffd"},                      // cut short
      {"\xf4\x90\x80\x80", u"\xfffd\xfffd\xfffd\xfffd"},  // beyond U+10FFFF
  };
  for (const auto& [narrow, wide] : cases) {
    EXPECT_EQ(Utf8ToUtf16(narrow), wide) << testing::PrintToString(narrow);
  }
}

}  // namespace
}  // namespace mscut::platform
