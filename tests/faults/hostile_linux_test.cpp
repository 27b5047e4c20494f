// Hostile names and entries: names that a shell or a format would take for
// something else, paths that name no file, entries that are no regular file,
// and a file that changes while it is read. Each run gets its message or its
// error and exit status, nothing hangs, and no file loses a byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/replace.h"
#include "support/files.h"
#include "support/process.h"
#include "support/report.h"
#include "support/sample.h"

namespace mscut {
namespace {

namespace fs = std::filesystem;
using namespace test;

TEST(Hostile, NamesAreOnlyNames) {
  const std::string names[] = {
      "%s%n%p%x.txt",          "%n",    "-rf",          "--help", "-", "a\nb.txt",
      "\r\x01\x1b[31mred\x7f", " lead", "\xff\xfe.txt",
  };
  for (const std::string& name : names) {
    TempDir dir;
    dir.Write(name, kBefore);
    SCOPED_TRACE(testing::PrintToString(name));
    RunResult run = RunOn(name, dir.Path());
    ExpectReady(run);
    EXPECT_EQ(ReadBytes(dir.File(name)), kAfter);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{name});

    // Naming nothing, the name comes back byte for byte.
    run = RunOn(name + ".gone", dir.Path());
    EXPECT_EQ(run.out, NoFileMessage(name + ".gone"));

    // And an error report carries it as it is.
    std::string binary = dir.Write(name + ".bin", std::string("a\0ms", 4));
    run = RunOn(binary);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(Masked(run.err), Report("EReadError", NulText(binary)));
  }
}

// A folder chain whose full path is exactly 4096 bytes, one more than a path
// may have, with a file at its end that only a shorter path can reach.
class DeepFile {
 public:
  explicit DeepFile(const TempDir& dir) : path_(dir.Path()) {
    const std::string level(200, 'd');
    int at = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
    while (4096 - path_.size() > 256) {
      ::mkdirat(at, level.c_str(), 0755);
      int next = ::openat(at, level.c_str(), O_RDONLY | O_DIRECTORY);
      levels_.push_back(at);
      at = next;
      path_ += "/" + level;
    }
    last_ = std::string(4096 - path_.size() - 1, 'f');
    path_ += "/" + last_;
    levels_.push_back(at);
    int fd = ::openat(at, last_.c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(::write(fd, kBefore, sizeof kBefore - 1), static_cast<ssize_t>(sizeof kBefore - 1));
    ::close(fd);
  }
  DeepFile(const DeepFile&) = delete;
  DeepFile& operator=(const DeepFile&) = delete;
  // Removed level by level: no path to it is short enough for a removal.
  ~DeepFile() {
    ::unlinkat(levels_.back(), last_.c_str(), 0);
    const std::string level(200, 'd');
    for (std::size_t i = levels_.size(); i-- > 0;) {
      if (i + 1 < levels_.size()) ::unlinkat(levels_[i], level.c_str(), AT_REMOVEDIR);
      ::close(levels_[i]);
    }
  }

  const std::string& Path() const { return path_; }
  std::string Bytes() const {
    int fd = ::openat(levels_.back(), last_.c_str(), O_RDONLY);
    char buffer[256];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return n < 0 ? "" : std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::string path_;
  std::string last_;
  std::vector<int> levels_;  // the open folders, outermost first
};

TEST(Hostile, PathsThatNameNoFileSaySo) {
  TempDir dir;
  DeepFile deep(dir);
  ASSERT_EQ(deep.Path().size(), 4096u);
  fs::create_symlink("loop-b", dir.File("loop-a"));
  fs::create_symlink("loop-a", dir.File("loop-b"));
  fs::create_symlink("self", dir.File("self"));
  fs::create_directory(dir.File("folder"));
  const std::string paths[] = {
      deep.Path(),                      // ENAMETOOLONG
      dir.File(std::string(256, 'n')),  // one name too long
      dir.File("loop-a"),               // ELOOP
      dir.File("self"),                 // ELOOP
      dir.File("folder"),               // a folder
      dir.File("loop-a/x"),             // through a loop
  };
  for (const std::string& path : paths) {
    RunResult run = RunOn(path);
    EXPECT_EQ(run.exit_code, 0) << path.size();
    EXPECT_EQ(run.out, NoFileMessage(path)) << path.size();
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(deep.Bytes(), kBefore);
}

TEST(Hostile, EntriesThatAreNoRegularFileAreLeftAlone) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string fed = dir.File("fed-fifo");
  ASSERT_EQ(::mkfifo(fed.c_str(), 0644), 0);
  // A FIFO with data waiting in it: the data is not taken.
  int reader = ::open(fed.c_str(), O_RDONLY | O_NONBLOCK);
  int writer = ::open(fed.c_str(), O_WRONLY);
  ASSERT_EQ(::write(writer, "x ms\n", 5), 5);
  fs::create_symlink("/dev/null", dir.File("null-link"));

  const std::string unsupported = "Operation not supported";
  struct Case {
    std::string path;
    std::string kind;
    std::string message;
  };
  std::vector<Case> cases = {
      {fifo, "EFOpenError", CannotText("open", fifo, unsupported)},
      {fed, "EFOpenError", CannotText("open", fed, unsupported)},
      {"/dev/null", "EFOpenError", CannotText("open", "/dev/null", unsupported)},
      {"/dev/full", "EFOpenError", CannotText("open", "/dev/full", unsupported)},
      {"/dev/zero", "EFOpenError", CannotText("open", "/dev/zero", unsupported)},
      {dir.File("null-link"), "EFOpenError",
       CannotText("open", dir.File("null-link"), unsupported)},
      // Pseudo files: a size of 0 with data behind it, or of a page with less.
      {"/proc/version", "EReadError", NotWholeText("/proc/version")},
      {"/proc/self/status", "EReadError", NotWholeText("/proc/self/status")},
      {"/sys/devices/system/cpu/online", "EReadError",
       NotWholeText("/sys/devices/system/cpu/online")},
  };
  for (const Case& c : cases) {
    if (!fs::exists(c.path)) continue;  // a system without that pseudo file
    RunResult run = RunOn(c.path);
    EXPECT_EQ(run.exit_code, 1) << c.path;
    EXPECT_EQ(run.out, "") << c.path;
    EXPECT_EQ(Masked(run.err), Report(c.kind, c.message));
  }
  char waiting[16] = {};
  EXPECT_EQ(::read(reader, waiting, sizeof waiting), 5);
  EXPECT_EQ(std::string(waiting), "x ms\n");
  ::close(writer);
  ::close(reader);
  EXPECT_TRUE(fs::is_symlink(dir.File("null-link")));
}

// The write refuses such an entry too, should one take the file's place
// between the read and the write: unopened, so that nothing blocks.
TEST(Hostile, ReplaceRefusesWhatTookTheFilesPlace) {
  TempDir dir;
  const std::string path = dir.Write("log.txt", "a ms\n");
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string dir_entry = dir.File("sub");
  ASSERT_EQ(::mkdir(dir_entry.c_str(), 0755), 0);
  for (const std::string& other : {fifo, std::string("/dev/full"), dir_entry}) {
    dir.Write("log.txt", "a ms\n");
    platform::HeldFile file;
    ASSERT_EQ(file.Open(path), platform::OpenResult::Opened());
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0) << other;
    platform::ReplaceResult result = platform::ReplaceContent(file, "a\r\n", 3);
    EXPECT_EQ(result.outcome, platform::ReplaceOutcome::kChanged) << other;
    EXPECT_TRUE(fs::is_symlink(path)) << other;
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"fifo", "sub"}));
}

TEST(Hostile, FileThatChangesWhileReadIsLeftAsItBecame) {
  struct Case {
    const char* what;
    std::string before;
    std::function<void(const std::string&)> change;
    std::string left;
  };
  const std::string late = "late 1ms\n";
  auto append = [&](const std::string& p) {
    std::ofstream(p, std::ios::binary | std::ios::app) << late;
  };
  const Case cases[] = {
      {"grows", kBefore, append, kBefore + late},
      {"shrinks", kBefore, [](const std::string& p) { ::truncate(p.c_str(), 5); }, "first"},
      {"empties", kBefore, [](const std::string& p) { ::truncate(p.c_str(), 0); }, ""},
      // Its size said there was nothing to read.
      {"grows from empty", "", append, late},
      // Written over once read: the same size, other bytes.
      {"overwritten", kBefore, [](const std::string& p) { WriteBytes(p, std::string(30, 'x')); },
       std::string(30, 'x')},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string log = dir.Write("log.txt", c.before);
    RunOptions options;
    options.args = {log};
    options.hold_at_read_of = log;
    bool held = false;
    options.at_read = [&] {
      held = true;
      c.change(log);
    };
    RunResult run = RunMscut(options);
    ASSERT_TRUE(held) << c.what;
    EXPECT_EQ(run.exit_code, 1) << c.what;
    EXPECT_EQ(Masked(run.err), ChangedReport(log, true)) << c.what;
    EXPECT_EQ(ReadBytes(log), c.left) << c.what;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"log.txt"});
  }
}

// Removed while read (a log rotated away and not yet made anew): nothing is
// made in its place, since the next log may be on its way.
TEST(Hostile, FileRemovedWhileReadIsNotMadeAnew) {
  TempDir dir;
  std::string log = dir.Write("log.txt", kBefore);
  RunOptions options;
  options.args = {log};
  options.hold_at_read_of = log;
  options.at_read = [&] { ::unlink(log.c_str()); };
  RunResult run = RunMscut(options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(Masked(run.err), ChangedReport(log, true));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace mscut
