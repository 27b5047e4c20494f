#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace mscut::platform {
namespace {

using Words = std::vector<std::u16string>;

TEST(CommandLineArguments, SplitsByOurRulesOnly) {
  const std::pair<std::u16string, Words> cases[] = {
      {u"", {}},
      {u"mscut.exe", {}},
      {u"mscut.exe a.txt later words", {u"a.txt", u"later", u"words"}},
      {u"\"C:\\Program Files\\mscut.exe\" \"C:\\my logs\\a.txt\"", {u"C:\\my logs\\a.txt"}},
      {u"mscut.exe \"C:\\dir\\\" x", {u"C:\\dir\\", u"x"}},  // a backslash escapes nothing
      {u"mscut.exe a\\\"b c\\\"", {u"a\\b c\\"}},
      {u"mscut.exe a\"b c\"d", {u"ab cd"}},  // quotes open and close inside a word
      {u"mscut.exe \"open to the end", {u"open to the end"}},
      {u"mscut.exe \"\" a \"\"\"\" \"", {u"a"}},  // empty words do not count
      {u"\"\" a.txt", {u"a.txt"}},                // the first word is the name, even empty
      {u"\"mscut.exe\"x y", {u"y"}},
      {u"  mscut.exe\t\x01"
       u"a\x1f\r\n\x20"
       u"b  ",
       {u"a", u"b"}},  // every unit from 0x01 to 0x20 separates
      {u"mscut.exe x\x7f\xa0\x2028y", {u"x\x7f\xa0\x2028y"}},  // no other kind of space does
      {u"mscut.exe \x0436\x0443\x0440\x043d\x0430\x043b.txt \xd83d\xde00 \xdc00",
       {u"\x0436\x0443\x0440\x043d\x0430\x043b.txt", u"\xd83d\xde00", u"\xdc00"}},
      {std::u16string(u"mscut.exe a\0b", 13), {std::u16string(u"a\0b", 3)}},
  };
  for (const auto& [line, words] : cases) {
    EXPECT_EQ(CommandLineArguments(line), words) << testing::PrintToString(line);
  }
}

// Any words without a double quote come back from a line that quotes each,
// empty ones aside, whatever separators and other units they hold.
TEST(CommandLineArguments, QuotedWordsComeBackWhole) {
  std::mt19937 random(20240611);
  const char16_t alphabet[] = {u' ', u'\t',   u'\x01',   u'\\',    u'a',
                               u'.', u'\xe9', u'\xd83d', u'\xdc00'};
  for (int round = 0; round < 500; ++round) {
    std::u16string line = u"\"C:\\some dir\\mscut.exe\"";
    Words expected;
    const int count = static_cast<int>(random() % 5);
    for (int w = 0; w < count; ++w) {
      std::u16string word;
      for (unsigned n = random() % 6; n > 0; --n) word += alphabet[random() % std::size(alphabet)];
      line += random() % 2 ? u" \"" : u"\t\x01\"";
      line += word + u"\"";
      if (!word.empty()) expected.push_back(word);
    }
    EXPECT_EQ(CommandLineArguments(line), expected) << testing::PrintToString(line);
  }
}

}  // namespace
}  // namespace mscut::platform
