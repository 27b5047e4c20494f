#include <windows.h>

#include "support/system.h"

namespace mscut::test {

platform::SysError NotFoundError() { return ERROR_FILE_NOT_FOUND; }

}  // namespace mscut::test
