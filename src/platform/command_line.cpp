/*
 * Splits a command line in one pass, each turn of the outer loop skipping separators and then
 * building one word.
 */
#include "platform/command_line.h"

namespace mscut::platform {

namespace {

bool IsSeparator(char16_t unit) { return unit >= 0x01 && unit <= 0x20; }

}  // namespace

std::vector<std::u16string> CommandLineArguments(std::u16string_view line) {
  std::vector<std::u16string> args;
  bool program_name = true;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && IsSeparator(line[i])) ++i;
    if (i == line.size()) break;
    std::u16string word;
    bool quoted = false;
    // Quotes may open inside a word: a"b c"d gives the one word ab cd.
    for (; i < line.size() && (quoted || !IsSeparator(line[i])); ++i) {
      if (line[i] == u'"') {
        quoted = !quoted;
      } else {
        word += line[i];
      }
    }
    // Tested before emptiness, so that a first word of "" still counts as the name.
    if (program_name) {
      program_name = false;
    } else if (!word.empty()) {
      args.push_back(std::move(word));
    }
  }
  return args;
}

}  // namespace mscut::platform
