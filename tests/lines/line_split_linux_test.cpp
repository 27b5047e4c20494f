// A split in pieces whose threads take the memory that the lines need: the
// text is split again on one thread, and gives the same lines.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lines/line_split.h"
#include "support/process.h"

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

TEST(SplitLinesLinux, PiecesShortOfMemoryBesideTheirThreadsAreSplitAgainOnOne) {
  if (test::kSanitized) {
    GTEST_SKIP() << "a sanitizer maps terabytes of shadow memory at start, so no "
                    "address-space limit can stand for a small memory";
  }
  // 8 MiB of short lines, whose table takes 8 MiB at most on one thread.
  std::string text;
  std::size_t lines = 0;
  for (; text.size() < (std::size_t{8} << 20); ++lines) text += std::to_string(lines) + " ms\n";
  Bytes bytes(text.size());
  std::memcpy(bytes.Data(), text.data(), text.size());
  // More pieces than threads fit in the room left: those that start take
  // it all, and the pieces have nothing left for their lines.
  const std::size_t pieces = 100;
  std::vector<std::size_t> cuts;
  for (std::size_t k = 1; k < pieces; ++k) cuts.push_back(text.size() / pieces * k);
  bool nul = true;
  LineList list;
  {
    AddressSpaceLimit limit(AddressSpace() + (std::uint64_t{20} << 20));
    list = SplitLines(std::move(bytes), cuts, nul);
  }
  EXPECT_FALSE(nul);
  ASSERT_EQ(list.Count(), lines);
  for (std::size_t i = 0; i < lines; ++i) {
    if (list.Get(i) != std::to_string(i) + " ms") FAIL() << "line " << i << ": " << list.Get(i);
  }
}

}  // namespace
}  // namespace mscut
