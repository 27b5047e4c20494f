/*
 * Trims system message text from its end.
 */
#include "platform/sys_error.h"

namespace mscut::platform {

std::string TrimmedText(std::string text) {
  // Compared as unsigned, so that bytes from 0x80 up are kept.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 0x20 || text.back() == '.'))
    text.pop_back();
  return text;
}

}  // namespace mscut::platform
