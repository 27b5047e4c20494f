// A file's lines streamed on Linux: a log many times larger than the
// memory the run may take, on both roads, and the road in place, whose new
// bytes come from the copy of the old ones and never from the file being
// written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/replace.h"
#include "support/files.h"
#include "support/process.h"

namespace mscut {
namespace {

using test::ReadBytes;
using test::RunMscut;
using test::RunOptions;
using test::TempDir;

// A log four times the memory the run may take, on both roads: through a
// new file, and where it stands (a second name), where the new bytes are
// made from the copy of the old ones as they are written, never whole in
// memory.
TEST(FileLinesLinux, LogFourTimesTheMemoryIsRewrittenInIt) {
  if (test::kSanitized) {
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
    const std::string path = dir.File("log.txt");
    {
      std::ofstream out(path, std::ios::binary);
      std::string block;
      for (int i = 0; i < 4096; ++i) block += before;
      for (std::size_t i = 0; i < times / 4096; ++i) out << block;
    }
    if (linked) std::filesystem::create_hard_link(path, dir.File("link.txt"));
    if (c.unprivileged) {
      ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
      ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
    }
    RunOptions options;
    options.unprivileged = c.unprivileged;
    options.args = {path};
    options.input = "\n";
    options.memory_limit = std::uint64_t{64} << 20;
    test::RunResult run = RunMscut(options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "Ready!\r\n");
    const std::string result = ReadBytes(path);
    ASSERT_EQ(result.size(), times / 4096 * 4096 * after.size());
    bool same = true;
    for (std::size_t at = 0; same && at < result.size(); at += after.size())
      same = result.compare(at, after.size(), after) == 0;
    EXPECT_TRUE(same);
    if (linked) {
      EXPECT_TRUE(std::filesystem::equivalent(path, dir.File("link.txt")));
      EXPECT_EQ(dir.Names(), (std::vector<std::string>{"link.txt", "log.txt"}));
    }
  }
}

// Reads all of the old bytes, after another writer has written over the
// file's own.
class OverwrittenMeanwhile final : public platform::NewContent {
 public:
  explicit OverwrittenMeanwhile(std::string other) : other_(std::move(other)) {}
  bool Make(platform::OldBytes& old, platform::NewBytes& out) override {
    const std::string garbage(static_cast<std::size_t>(old.Size()), 'g');
    test::WriteBytes(other_, garbage);
    char buffer[7];
    for (std::size_t got = 1; got != 0;) {
      if (old.Read(buffer, sizeof buffer, got) != 0) return false;
      read.append(buffer, got);
    }
    return out.Write("x\r\n", 3) == 0;
  }
  std::string read;

 private:
  std::string other_;
};

TEST(FileLinesLinux, InPlaceNewBytesComeFromTheCopyOfTheOldOnes) {
  TempDir dir;
  const std::string old_bytes = "first 10ms\nsecond\nthird 3 ms\r\n";
  const std::string path = dir.Write("log.txt", old_bytes);
  // A second name: the file is written where it stands.
  std::filesystem::create_hard_link(path, dir.File("link.txt"));
  platform::HeldFile file;
  ASSERT_EQ(file.Open(path), platform::OpenResult::Opened());
  OverwrittenMeanwhile content(dir.File("link.txt"));
  const platform::ReplaceResult result = platform::ReplaceContent(file, content);
  EXPECT_EQ(content.read, old_bytes);
  // The other writer's bytes are seen, and left as they are.
  EXPECT_EQ(result.stage, platform::ReplaceStage::kChanged);
  EXPECT_EQ(ReadBytes(path), std::string(old_bytes.size(), 'g'));
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"link.txt", "log.txt"}));
}

}  // namespace
}  // namespace mscut
