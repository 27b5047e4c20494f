// A stream whose windows and threads do not fit beside each other in the
// memory left: the windows are smaller, the pieces whose threads cannot be
// had run on the caller's, and every line is still there.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "lines/file_lines.h"
#include "lines/file_messages.h"
#include "lines/line_stream.h"
#include "support/process.h"
#include "support/streamed.h"

namespace mscut {
namespace {

// The address space that this process takes now, in bytes.
std::uint64_t AddressSpace() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// This process's address space bounded, for as long as it lives.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(std::uint64_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_AS, &old_), 0);
    const struct rlimit limit { bytes, old_.rlim_max };
    EXPECT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
  }
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;
  ~AddressSpaceLimit() { EXPECT_EQ(::setrlimit(RLIMIT_AS, &old_), 0); }

 private:
  struct rlimit old_ {};
};

TEST(LineStreamLinux, WindowsAndThreadsShortOfMemoryGiveEveryLine) {
  if (test::kSanitized) {
    GTEST_SKIP() << "a sanitizer maps terabytes of shadow memory at start, so no "
                    "address-space limit can stand for a small memory";
  }
  // 8 MiB of short lines, each kept and cut.
  std::string text, expected;
  for (std::size_t line = 0; text.size() < (std::size_t{8} << 20); ++line) {
    text += std::to_string(line) + " ms\n";
    expected += std::to_string(line) + "\r\n";
  }
  // Windows for a hundred threads take the whole text twice, in and out,
  // and their stacks more than the room left.
  LineStream stream({std::size_t{2} << 20, 100, 1});
  FilterLines(stream);
  test::MemoryOld old(text);
  test::MemoryNew out;
  out.text.reserve(expected.size());
  bool made = false;
  {
    AddressSpaceLimit limit(AddressSpace() + (std::uint64_t{20} << 20));
    made = stream.Begin(old) && stream.Make(old, out);
  }
  ASSERT_TRUE(made) << StreamFailure(stream.Why(), "log.txt");
  EXPECT_TRUE(out.text == expected);
}

}  // namespace
}  // namespace mscut
