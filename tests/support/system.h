// The system's own error numbers for failures that tests on every system
// provoke.
#pragma once

#include "platform/sys_error.h"

namespace mscut::test {

// A path that names nothing.
platform::SysError NotFoundError();

}  // namespace mscut::test
