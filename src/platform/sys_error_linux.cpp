/*
 * Looks up errno texts with strerror and trims them through TrimmedText.
 */
#include <cstring>

#include "platform/sys_error.h"

namespace mscut::platform {

std::string SystemErrorText(SysError error) { return TrimmedText(std::strerror(error)); }

}  // namespace mscut::platform
