// What a run may do with a file depends on who runs it: root rewrites a
// read-only file and keeps its mode; a user other than root cannot see the
// file's trusted.* attributes, so a new file in its place lacks them; and a
// file whose capabilities the user could not set again is refused before
// any byte changes, also where it has one name and would go through a new
// file.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/report.h"
#include "support/sample.h"

namespace mscut {
namespace {

namespace fs = std::filesystem;
using namespace test;

// kBefore as "tool.log" in a folder of nobody's, owned by nobody, with a
// second name beside it where `linked` (which sends the run in place).
struct NobodysLog {
  TempDir dir;
  std::string folder = dir.File("home");
  std::string path = folder + "/tool.log";

  explicit NobodysLog(bool linked) {
    fs::create_directory(folder);
    WriteBytes(path, kBefore);
    EXPECT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    if (linked) {
      EXPECT_EQ(::link(path.c_str(), (folder + "/tool-link.log").c_str()), 0);
    }
  }

  std::vector<std::string> Names() const { return NamesIn(folder); }
};

// The value of an extended attribute, or "" with `error` set where it has
// none or cannot be read.
std::string Attribute(const std::string& path, const char* name, int& error) {
  char value[256];
  const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  error = n < 0 ? errno : 0;
  return n < 0 ? std::string() : std::string(value, static_cast<std::size_t>(n));
}

// A run as root may write a file whatever its mode says: a read-only file
// is rewritten, on either road, and stays read-only.
TEST(Privileges, RootRewritesAReadOnlyFileAndKeepsItsMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* what;
    mode_t mode;
    bool linked;
  };
  const Case cases[] = {
      {"read-only for all, through a new file", 0444, false},
      {"read-only for all, in place", 0444, true},
      {"readable by its owner alone, through a new file", 0400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.Write("log.txt", kBefore);
    if (c.linked) {
      ASSERT_EQ(::link(path.c_str(), dir.File("log-link.txt").c_str()), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    ExpectReady(RunOn(path));
    EXPECT_EQ(ReadBytes(path), kAfter);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    const std::vector<std::string> names = {"log-link.txt", "log.txt"};
    EXPECT_EQ(dir.Names(), c.linked ? names : std::vector<std::string>{"log.txt"});
  }
}

// Only root may list or read trusted.* attributes. Root's run keeps them;
// a run by the owner, who is not root, through a new file cannot see them
// and so drops them; written in place, the file keeps them.
TEST(Privileges, TrustedAttributesGoOnlyWithAUsersNewFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, and the user nobody";
  struct Case {
    const char* what;
    bool unprivileged;
    bool linked;
    bool kept;
  };
  const Case cases[] = {
      {"root, through a new file", false, false, true},
      {"nobody, through a new file", true, false, false},
      {"nobody, in place", true, true, true},
  };
  const std::string value("set by\0root", 11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NobodysLog log(c.linked);
    if (::setxattr(log.path.c_str(), "trusted.mscut", value.data(), value.size(), 0) != 0)
      GTEST_SKIP() << "the file system takes no trusted attributes: " << std::strerror(errno);
    RunOptions options;
    options.program = PublicCopyOfMscut(log.dir.Path());
    options.args = {log.path};
    options.unprivileged = c.unprivileged;
    ExpectReady(RunMscut(options));
    EXPECT_EQ(ReadBytes(log.path), kAfter);
    int error = 0;
    const std::string now = Attribute(log.path, "trusted.mscut", error);
    if (c.kept) {
      EXPECT_EQ(now, value) << std::strerror(error);
    } else {
      EXPECT_EQ(error, ENODATA) << "the attribute is still there: " << now;
    }
    const std::vector<std::string> names = {"tool-link.log", "tool.log"};
    EXPECT_EQ(log.Names(), c.linked ? names : std::vector<std::string>{"tool.log"});
  }
}

// Capabilities are cleared by any write and only root may set them again:
// the owner's run refuses a file that has them before any byte changes,
// also where the file has one name, which would otherwise go through a new
// file, and leaves nothing beside it.
TEST(Privileges, CapabilitiesTheUserMayNotSetAreRefusedForAFileWithOneName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file capabilities";
  NobodysLog log(false);
  // Version 2: the magic and flags (effective), then permitted and
  // inheritable for each half of the set; CAP_NET_RAW is 13.
  const std::uint32_t words[5] = {0x02000001, 1u << 13, 0, 0, 0};
  const std::string value(reinterpret_cast<const char*>(words), sizeof words);
  if (::setxattr(log.path.c_str(), "security.capability", value.data(), value.size(), 0) != 0)
    GTEST_SKIP() << "the file system takes no capabilities: " << std::strerror(errno);
  RunOptions options;
  options.program = PublicCopyOfMscut(log.dir.Path());
  options.args = {log.path};
  options.unprivileged = true;
  ExpectFailed(RunMscut(options), "EFCreateError",
               CannotText("create", log.path, "Operation not permitted"));
  EXPECT_EQ(ReadBytes(log.path), kBefore);
  int error = 0;
  EXPECT_EQ(Attribute(log.path, "security.capability", error), value) << std::strerror(error);
  EXPECT_EQ(log.Names(), std::vector<std::string>{"tool.log"});
}

}  // namespace
}  // namespace mscut
