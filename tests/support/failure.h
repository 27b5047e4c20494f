// What the failure cases of every system share: a folder with the sample log
// in it; the report a run ends in is checked with report.h.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/report.h"
#include "support/sample.h"

namespace mscut::test {

struct LogFixture {
  TempDir dir;
  std::string log = dir.Write("log.txt", kBefore);

  // Everything in the folder but a copy of the binary.
  std::vector<std::string> Left() const {
    std::vector<std::string> names = dir.Names();
    std::erase(names, "mscut");
    return names;
  }
};

}  // namespace mscut::test
