// The Windows command-line splitter, on any line of UTF-16 code units (the
// input's bytes in pairs, low byte first), against a plain reference that
// walks the line one unit at a time with an explicit in-word state. And the
// promise that users rely on: words quoted one by one after the program's
// name come back whole, empty ones aside.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_line.h"

namespace {

using Words = std::vector<std::u16string>;

bool Separates(char16_t unit) { return unit >= 0x01 && unit <= 0x20; }

Words SplitReference(std::u16string_view line) {
  Words words;
  std::u16string word;
  bool in_word = false, quoted = false;
  for (char16_t unit : line) {
    if (!quoted && Separates(unit)) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (unit == u'"') {
      quoted = !quoted;
    } else {
      word += unit;
    }
  }
  if (in_word) words.push_back(word);
  // The first word is the program's name; empty words are no arguments.
  Words args;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (!words[i].empty()) args.push_back(words[i]);
  }
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string line;
  for (std::size_t i = 0; i + 1 < size; i += 2)
    line += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  if (mscut::platform::CommandLineArguments(line) != SplitReference(line)) std::abort();

  // The same units as words split at each double quote, each quoted.
  Words words(1);
  for (char16_t unit : line) {
    if (unit == u'"') {
      words.emplace_back();
    } else {
      words.back() += unit;
    }
  }
  std::u16string quoted = u"\"C:\\Program Files\\mscut.exe\"";
  Words expected;
  for (const std::u16string& word : words) {
    quoted += u" \"" + word + u"\"";
    if (!word.empty()) expected.push_back(word);
  }
  if (mscut::platform::CommandLineArguments(quoted) != expected) std::abort();
  return 0;
}
