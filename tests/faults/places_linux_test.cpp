// Files in unusual places: reached through another process's root, through a
// link whose target's full path is too long to name, with the longest names,
// with no /proc, from a current folder too deep for its path, with access
// lists and attributes, in a folder that only grows. Each is rewritten where
// it is, with all it carries, and nothing is left beside it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support/ext4_image_linux.h"
#include "support/files.h"
#include "support/process.h"
#include "support/report.h"
#include "support/sample.h"
#include "support/waiting_child_linux.h"

namespace mscut {
namespace {

namespace fs = std::filesystem;
using namespace test;

// The names in an open folder, sorted.
std::vector<std::string> NamesAt(int folder) {
  std::vector<std::string> names;
  DIR* listing = ::fdopendir(::dup(folder));
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

// A chain of folders of 200-byte names, made and reached one level at a
// time: their full paths can be longer than any path the system takes.
class DeepFolder {
 public:
  DeepFolder(const TempDir& dir, int levels) : path_(dir.Path()) {
    int at = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels; ++i) {
      ::mkdirat(at, kLevel.c_str(), 0755);
      levels_.push_back(at);
      at = ::openat(at, kLevel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      relative_ += (i == 0 ? "" : "/") + kLevel;
    }
    levels_.push_back(at);
    path_ += "/" + relative_;
  }
  DeepFolder(const DeepFolder&) = delete;
  DeepFolder& operator=(const DeepFolder&) = delete;
  // Emptied and removed level by level: no path to it is short enough.
  ~DeepFolder() {
    for (const std::string& name : NamesAt(Fd())) ::unlinkat(Fd(), name.c_str(), 0);
    for (std::size_t i = levels_.size(); i-- > 0;) {
      if (i + 1 < levels_.size()) ::unlinkat(levels_[i], kLevel.c_str(), AT_REMOVEDIR);
      ::close(levels_[i]);
    }
  }

  int Fd() const { return levels_.back(); }
  const std::string& Path() const { return path_; }          // full, from the root
  const std::string& Relative() const { return relative_; }  // from the scratch folder

  void Write(const std::string& name, const std::string& bytes) const {
    int fd = ::openat(Fd(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  std::string Read(const std::string& name) const {
    int fd = ::openat(Fd(), name.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      bytes.append(buffer, static_cast<std::size_t>(n));
    if (fd >= 0) ::close(fd);
    return bytes;
  }

 private:
  inline static const std::string kLevel = std::string(200, 'd');
  std::string path_;
  std::string relative_;
  std::vector<int> levels_;  // the open folders, outermost first
};

// A link whose own text fits, leading to a file whose full path is longer
// than a path may be: the file is rewritten and the link stays a link.
TEST(Places, LinkToAFileBeyondTheLongestPath) {
  TempDir dir;
  DeepFolder deep(dir, 20);
  const std::string name(4090 - deep.Relative().size() - 1, 'f');
  const std::string target = deep.Relative() + "/" + name;
  ASSERT_GT(dir.Path().size() + 1 + target.size(), 4096u);
  deep.Write(name, kBefore);
  const std::string link = dir.File("link.txt");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  ExpectReady(RunOn(link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link).string(), target);
  EXPECT_EQ(deep.Read(name), kAfter);
  EXPECT_EQ(NamesAt(deep.Fd()), std::vector<std::string>{name});
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{std::string(200, 'd'), "link.txt"}));
}

// An error names the file by its real full path, however deep the current
// folder it was named from.
TEST(Places, CurrentFolderBeyondTheLongestPath) {
  TempDir dir;
  DeepFolder deep(dir, 21);
  ASSERT_GT(deep.Path().size(), 4096u);
  const std::string binary("a\0ms\n", 5);
  deep.Write("log.txt", binary);
  RunOptions options;
  options.args = {"log.txt"};
  options.cwd_fd = deep.Fd();
  RunResult run = RunMscut(options);
  EXPECT_EQ(run.exit_code, 1);
  // The folder's 4 KiB path shown as one word, should the report differ.
  std::string err = Masked(run.err);
  for (std::size_t at; (at = err.find(deep.Path())) != std::string::npos;)
    err.replace(at, deep.Path().size(), "<deep folder>");
  EXPECT_EQ(err, Report("EReadError", NulText("<deep folder>/log.txt")));
  EXPECT_EQ(deep.Read("log.txt"), binary);
}

TEST(Places, LongestNames) {
  for (std::size_t length : {230, 255}) {
    SCOPED_TRACE(length);
    TempDir dir;
    const std::string name(length, 'n');
    const std::string log = dir.Write(name, kBefore);
    ExpectReady(RunOn(log));
    EXPECT_EQ(ReadBytes(log), kAfter);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{name});
  }
}

// A process with a mount of its own over a folder, with a log in it, that
// waits until the test is done with it.
class PrivateMount {
 public:
  PrivateMount(const std::string& folder, const std::string& bytes)
      : child_([&] {
          if (!MountOwnFileSystem(folder)) return false;
          WriteBytes(folder + "/log.txt", bytes);
          return true;
        }) {}

  bool Usable() const { return child_.Usable(); }
  // The folder as this process sees it.
  std::string Root() const { return child_.Proc() + "/root"; }

 private:
  WaitingChild child_;
};

// A path through another process's root leads into its mounts: the file
// there is rewritten, and the one this side of the mount keeps its bytes.
TEST(Places, FileInAnotherMountNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  TempDir dir;
  const std::string folder = dir.File("mounted");
  fs::create_directory(folder);
  const std::string host = "host 1ms\nhost line\n";
  WriteBytes(folder + "/log.txt", host);
  PrivateMount other(folder, kBefore);
  if (!other.Usable()) GTEST_SKIP() << "no mount namespace of its own to be had here";
  const std::string inside = other.Root() + folder + "/log.txt";
  ASSERT_EQ(ReadBytes(inside), kBefore);

  ExpectReady(RunOn(inside));
  EXPECT_EQ(ReadBytes(inside), kAfter);
  EXPECT_EQ(ReadBytes(folder + "/log.txt"), host);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"mounted"});
  EXPECT_EQ(NamesIn(folder), std::vector<std::string>{"log.txt"});
  EXPECT_EQ(NamesIn(other.Root() + folder), std::vector<std::string>{"log.txt"});
}

// Where no /proc is mounted, a chroot of only the binary and the log.
TEST(Places, NoProcFileSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to chroot";
  if (kSanitized) GTEST_SKIP() << "the sanitizers' binary needs its libraries";
  TempDir dir;
  const std::string root = dir.File("root");
  fs::create_directory(root);
  PublicCopyOfMscut(root);
  WriteBytes(root + "/log.txt", kBefore);
  RunOptions options;
  options.root = root;
  options.program = "/mscut";
  options.args = {"log.txt"};
  ExpectReady(RunMscut(options));
  EXPECT_EQ(ReadBytes(root + "/log.txt"), kAfter);
  EXPECT_EQ(NamesIn(root), (std::vector<std::string>{"log.txt", "mscut"}));
}

// An access list in the system's own form: a version, then for each entry
// its tag, its permission bits and its user or group.
std::string AccessList(const std::vector<std::array<std::uint32_t, 3>>& entries) {
  std::string bytes;
  auto put = [&bytes](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(2, 4);
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return bytes;
}

constexpr std::uint32_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10,
                        kOther = 0x20, kAnyone = 0xffffffff;
constexpr char kAccess[] = "system.posix_acl_access";
constexpr char kDefault[] = "system.posix_acl_default";

// An attribute's bytes; empty with `error` set when it has none or cannot.
std::string Attribute(const std::string& path, const char* name, int& error) {
  char value[1024];
  ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  error = n < 0 ? errno : 0;
  return n < 0 ? "" : std::string(value, static_cast<std::size_t>(n));
}

TEST(Places, AccessListsAndAttributesAreKept) {
  struct Case {
    const char* what;
    const char* name;  // the attribute that the file has, or must not gain
    bool on_folder;    // set on the file's folder instead, before the file is made
    std::string value;
  };
  const std::string user_rw = AccessList({{kUserObj, 6, kAnyone},
                                          {kUser, 6, kNobody},
                                          {kGroupObj, 4, kAnyone},
                                          {kMask, 6, kAnyone},
                                          {kOther, 4, kAnyone}});
  const std::string inherited = AccessList({{kUserObj, 7, kAnyone},
                                            {kUser, 7, kNobody},
                                            {kGroupObj, 5, kAnyone},
                                            {kMask, 7, kAnyone},
                                            {kOther, 5, kAnyone}});
  const Case cases[] = {
      {"an access list granting nobody rw", kAccess, false, user_rw},
      {"none, in a folder with a default list", kAccess, true, inherited},
      {"a user attribute", "user.origin", false, std::string("rotated\0by cron\xff", 16)},
      // Where a security label lives; root may set one of any name where no
      // security module claims the namespace.
      {"a security attribute", "security.mscut", false, "system_u:object_r:var_log_t:s0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string folder = dir.File("logs");
    fs::create_directory(folder);
    const std::string log = folder + "/log.txt";
    WriteBytes(log, kBefore);
    const std::string& on = c.on_folder ? folder : log;
    const char* set = c.on_folder ? kDefault : c.name;
    if (::setxattr(on.c_str(), set, c.value.data(), c.value.size(), 0) != 0) {
      std::cout << "[ INFO ] skipped: " << c.what << ": the file system refuses "
                << std::strerror(errno) << "\n";
      continue;
    }
    int error = 0;
    const std::string before = Attribute(log, c.name, error);
    struct stat st_before {};
    ::stat(log.c_str(), &st_before);

    ExpectReady(RunOn(log));
    EXPECT_EQ(ReadBytes(log), kAfter);
    int after_error = 0;
    EXPECT_EQ(Attribute(log, c.name, after_error), before);
    EXPECT_EQ(after_error, error) << std::strerror(after_error);
    struct stat st_after {};
    ::stat(log.c_str(), &st_after);
    EXPECT_EQ(st_after.st_mode, st_before.st_mode);
    EXPECT_EQ(NamesIn(folder), std::vector<std::string>{"log.txt"});
  }
}

// An ext4 file system of the test's own, on a loop device, with a folder
// that may be made to only gain names (append-only) or to take none
// (immutable).
class KeepingFolder {
 public:
  explicit KeepingFolder(const TempDir& scratch) : image_(scratch), folder_(image_.File("logs")) {
    if (image_.Mounted()) fs::create_directory(folder_);
  }
  KeepingFolder(const KeepingFolder&) = delete;
  KeepingFolder& operator=(const KeepingFolder&) = delete;
  ~KeepingFolder() {
    // So that the image can go.
    if (image_.Mounted()) SetFlag(FS_APPEND_FL | FS_IMMUTABLE_FL, false);
  }

  bool Mounted() const { return image_.Mounted(); }
  const std::string& Folder() const { return folder_; }

  bool SetFlag(int flag, bool on) const {
    int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | flag) : (flags & ~flag);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }

 private:
  Ext4Image image_;
  std::string folder_;
};

// A folder that only gains names, or takes none, holds a file written in
// place, with the copy of the old bytes in the user's own folder: also one
// that the user may write and search but not read, whose flags only its own
// entry tells.
TEST(Places, FolderThatKeepsItsNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  struct Case {
    const char* who;
    bool unprivileged;
    fs::perms folder;
    int flag;
  };
  const Case cases[] = {
      {"root, an append-only folder it may read", false, fs::perms::owner_all, FS_APPEND_FL},
      {"root, an immutable folder", false, fs::perms::owner_all, FS_IMMUTABLE_FL},
      {"nobody, an append-only folder it may write and search but not read", true,
       fs::perms::owner_all | fs::perms::group_write | fs::perms::group_exec |
           fs::perms::others_write | fs::perms::others_exec,
       FS_APPEND_FL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    TempDir scratch;
    KeepingFolder place(scratch);
    if (!place.Mounted()) GTEST_SKIP() << "no ext4 image could be made and mounted here";
    const std::string log = place.Folder() + "/log.txt";
    WriteBytes(log, kBefore);
    ASSERT_EQ(::chown(log.c_str(), kNobody, kNobody), 0);
    fs::permissions(place.Folder(), c.folder);
    fs::permissions(fs::path(place.Folder()).parent_path(), fs::perms::all);
    ASSERT_TRUE(place.SetFlag(c.flag, true));
    RunOptions options;
    options.args = {log};
    options.unprivileged = c.unprivileged;
    ExpectReady(RunMscut(options));
    EXPECT_EQ(ReadBytes(log), kAfter);
    std::vector<std::string> names = NamesIn(place.Folder());
    std::erase(names, "lost+found");
    EXPECT_EQ(names, std::vector<std::string>{"log.txt"});
  }
}

}  // namespace
}  // namespace mscut
