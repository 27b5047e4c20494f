// The system's own error numbers for failures that tests on every system
// provoke.
#pragma once

#include "platform/platform.h"

namespace mscut::test {

// A path that names nothing.
platform::SysError NotFoundError();

}  // namespace mscut::test
