// A run under an address-space limit far below its file: a log many times
// larger than the memory the run may take, and one line of 2 GiB, on both
// roads; on the road in place, the new bytes are made from the copy of the
// old ones as they are written, never whole in memory.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/road_log_linux.h"

namespace mscut {
namespace {

using namespace test;

// A log four times the memory the run may take, on both roads: through a
// new file, and where it stands (a second name), where the new bytes are
// made from the copy of the old ones as they are written, never whole in
// memory.
TEST(MemoryLimit, LogFourTimesTheMemoryIsRewrittenInIt) {
  if (kSanitized) {
    GTEST_SKIP() << "a sanitizer maps terabytes of shadow memory at start, so no "
                    "address-space limit can stand for a small memory";
  }
  const std::string before = "a took 5ms ok\nnothing here\n12ms\r\nx ms\n";
  const std::string after = "a\r\n\r\nx\r\n";
  const std::size_t times = (std::size_t{256} << 20) / before.size();
  struct Case {
    const char* what;
    bool linked;        // a second name: written in place
    bool unprivileged;  // run as nobody, in a folder and on a file open to all
  };
  const Case cases[] = {
      {"through a new file", false, false},
      {"in place", true, false},
      {"in place, as nobody", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool linked = c.linked;
    TempDir dir;
    const std::string path = linked ? LinkedLog(dir, "") : dir.Write("log.txt", "");
    {
      std::ofstream out(path, std::ios::binary);
      std::string block;
      for (int i = 0; i < 4096; ++i) block += before;
      for (std::size_t i = 0; i < times / 4096; ++i) out << block;
    }
    if (c.unprivileged) {
      ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
      ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
    }
    RunOptions options;
    options.unprivileged = c.unprivileged;
    options.args = {path};
    options.input = "\n";
    options.memory_limit = std::uint64_t{64} << 20;
    RunResult run = RunMscut(options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "Ready!\r\n");
    const std::string result = ReadBytes(path);
    ASSERT_EQ(result.size(), times / 4096 * 4096 * after.size());
    bool same = true;
    for (std::size_t at = 0; same && at < result.size(); at += after.size())
      same = result.compare(at, after.size(), after) == 0;
    EXPECT_TRUE(same);
    if (linked) {
      EXPECT_TRUE(std::filesystem::equivalent(path, dir.File("log-link.txt")));
      EXPECT_EQ(dir.Names(), kLogAndLink);
    }
  }
}

// One line of 2 GiB, 32 times the memory the run may take, on both roads:
// what the rule needs of it is carried from window to window, and the part
// it keeps is read again from the old bytes (the file, or the copy of its
// old bytes) as it is written.
TEST(MemoryLimit, LineOfTwoGibibytesIsRewrittenInSmallMemory) {
  if (kSanitized) {
    GTEST_SKIP() << "a sanitizer maps terabytes of shadow memory at start, so no "
                    "address-space limit can stand for a small memory";
  }
  constexpr std::uint64_t kLine = std::uint64_t{2} << 30;
  struct Case {
    const char* what;
    std::string head, tail;  // the long line is head + x... + tail
    std::string kept_head;   // what the rule leaves of it before its x's
    bool keeps_xs;           // whether its x's are in what the rule leaves
  };
  const Case cases[] = {
      {"its first space early", "ab ms ", "\n", "ab", false},
      {"its first space late", "", " ms\n", "", true},
      {"no space", "ms", "\r\n", "", false},
      {"no ms", "m", " s\n", "", false},
  };
  for (bool linked : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (linked ? ", in place" : ", through a new file"));
      TempDir dir;
      const std::string path = linked ? LinkedLog(dir, "") : dir.Write("log.txt", "");
      const std::string after_line = "after 1ms\n";
      const std::uint64_t xs = kLine - c.head.size() - c.tail.size();
      {
        std::ofstream out(path, std::ios::binary);
        out << c.head;
        const std::string block(1 << 20, 'x');
        for (std::uint64_t left = xs; left != 0;) {
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
          out.write(block.data(), static_cast<std::streamsize>(n));
          left -= n;
        }
        out << c.tail << after_line;
      }
      RunOptions options;
      options.args = {path};
      options.memory_limit = std::uint64_t{64} << 20;
      RunResult run = RunMscut(options);
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.out, "Ready!\r\n");
      // What the rule leaves of the long line, then "after".
      const bool kept =
          c.head.find("ms") != std::string::npos || c.tail.find("ms") != std::string::npos;
      const std::uint64_t kept_xs = c.keeps_xs ? xs : 0;
      const std::string end = (kept ? std::string("\r\n") : std::string()) + "after\r\n";
      std::ifstream in(path, std::ios::binary);
      std::string head(c.kept_head.size(), '\0');
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      EXPECT_EQ(head, c.kept_head);
      std::string block(1 << 20, '\0');
      bool all_x = true;
      for (std::uint64_t left = kept_xs; left != 0 && all_x;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        in.read(block.data(), static_cast<std::streamsize>(n));
        all_x = static_cast<std::size_t>(in.gcount()) == n && block.find_first_not_of('x', 0) >= n;
        left -= n;
      }
      EXPECT_TRUE(all_x);
      std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(rest, end);
      EXPECT_EQ(dir.Names(), linked ? kLogAndLink : std::vector<std::string>{"log.txt"});
    }
  }
}

}  // namespace
}  // namespace mscut
