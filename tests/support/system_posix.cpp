/*
 * Gives the tests the POSIX number for a missing path.
 */
#include <cerrno>

#include "support/system.h"

namespace mscut::test {

platform::SysError NotFoundError() { return ENOENT; }

}  // namespace mscut::test
