// A really full disk: a small file system of the test's own, filled to the
// last block, on which mscut must fail with EWriteError, keep the file's old
// bytes and leave nothing behind, both through its temporary file and where
// it writes in place. Where the test cannot mount one, a file-size limit
// stands in for the full disk.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/ext4_image_linux.h"
#include "support/files.h"
#include "support/process.h"
#include "support/report.h"

namespace mscut {
namespace {

namespace fs = std::filesystem;
using namespace test;

enum class Medium { kTmpfs, kExt4Image, kSizeLimit };

const char* Name(Medium medium) {
  switch (medium) {
    case Medium::kTmpfs:
      return "tmpfs";
    case Medium::kExt4Image:
      return "ext4 image on a loop device";
    case Medium::kSizeLimit:
      return "file-size limit";
  }
  return "";
}

// Where the files of one case live: on a file system mounted for the test,
// or in the scratch folder under a file-size limit.
class Place {
 public:
  Place(const TempDir& scratch, Medium medium) : medium_(medium), root_(scratch.File("fs")) {
    fs::create_directory(root_);
    if (medium == Medium::kTmpfs) {
      mounted_ =
          ::mount("tmpfs", root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755") == 0;
    } else if (medium == Medium::kExt4Image) {
      image_.emplace(scratch);
      mounted_ = image_->Mounted();
    }
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() {
    // The image goes with its own unmount.
    if (medium_ == Medium::kTmpfs && mounted_ && ::umount(root_.c_str()) != 0)
      ::umount2(root_.c_str(), MNT_DETACH);
  }

  // False when this medium is not to be had here (mounting needs root).
  bool Usable() const { return medium_ == Medium::kSizeLimit || mounted_; }
  std::string File(const std::string& name) const { return root_ + "/" + name; }
  std::uint64_t FileSizeLimit() const { return medium_ == Medium::kSizeLimit ? 4096 : 0; }

  // Takes every free block of the file system; returns with none left.
  void Fill() const {
    if (!mounted_) return;
    int fd = ::open(File("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(65536, 'f');
    for (std::size_t chunk = block.size(); chunk != 0;) {
      if (::write(fd, block.data(), chunk) < 0) {
        ASSERT_EQ(errno, ENOSPC);
        chunk /= 2;  // the last blocks, down to a byte
      }
    }
    ::fsync(fd);
    ::close(fd);
  }
  void Free() const {
    if (mounted_) fs::remove(File("filler"));
  }

  // The names in the file system but its own and the filler's.
  std::vector<std::string> Names() const {
    std::vector<std::string> names = NamesIn(root_);
    std::erase(names, "lost+found");
    std::erase(names, "filler");
    return names;
  }

 private:
  Medium medium_;
  std::string root_;
  std::optional<Ext4Image> image_;  // the ext4 medium
  bool mounted_ = false;
};

// About a mebibyte that keeps most of itself.
std::string BigLog() {
  std::string log;
  for (int i = 0; log.size() < (1 << 20); ++i)
    log += "GET/items/" + std::to_string(i) + "?took=" + std::to_string(i % 997) + "ms 200\n";
  return log;
}

TEST(FullDisk, WriteErrorKeepsTheOldBytesAndLeavesNothing) {
  // A file of exactly one 4 KiB block whose new content needs a byte more: a
  // last line "…ms " gains CR LF for its space. With two links it is written
  // in place, so the growth must be claimed before a byte changes.
  const std::string grows = std::string(4093, 'A') + "ms ";
  const std::string grown = std::string(4093, 'A') + "ms\r\n";
  const std::string big = BigLog();
  bool tried_full_disk = false;
  for (Medium medium : {Medium::kTmpfs, Medium::kExt4Image, Medium::kSizeLimit}) {
    SCOPED_TRACE(Name(medium));
    TempDir scratch;
    Place place(scratch, medium);
    if (!place.Usable()) {
      std::cout << "[ INFO ] no " << Name(medium) << " here: mounting needs root\n";
      continue;
    }
    tried_full_disk = tried_full_disk || medium != Medium::kSizeLimit;
    WriteBytes(place.File("log.txt"), big);
    WriteBytes(place.File("linked.txt"), grows);
    fs::create_hard_link(place.File("linked.txt"), place.File("linked-too.txt"));
    const std::vector<std::string> names = {"linked-too.txt", "linked.txt", "log.txt"};
    place.Fill();

    // The new file through the rename road is a write that fails; the copy
    // of the old bytes that the road in place needs first does not fit on a
    // full disk, and is never begun.
    const std::string no_room_for_copy =
        medium == Medium::kSizeLimit
            ? Report("EWriteError", "Stream write error.")
            : Report("EFCreateError",
                     CannotText("create", place.File("linked.txt"), "No space left on device"));
    const std::tuple<std::string, std::string, std::string> files[] = {
        {"log.txt", big, Report("EWriteError", "Stream write error.")},
        {"linked.txt", grows, no_room_for_copy}};
    for (const auto& [name, bytes, report] : files) {
      RunOptions options;
      options.args = {place.File(name)};
      options.file_size_limit = place.FileSizeLimit();
      RunResult run = RunMscut(options);
      EXPECT_EQ(run.exit_code, 1) << name;
      EXPECT_EQ(run.out, "") << name;
      EXPECT_EQ(Masked(run.err), report) << name;
      EXPECT_EQ(ReadBytes(place.File(name)), bytes) << name;
      EXPECT_EQ(place.Names(), names) << name;
    }

    // With room again, the same runs succeed.
    place.Free();
    for (const std::string name : {"log.txt", "linked.txt"}) {
      RunOptions options;
      options.args = {place.File(name)};
      EXPECT_EQ(RunMscut(options).out, "Ready!\r\n") << name;
    }
    EXPECT_EQ(ReadBytes(place.File("linked-too.txt")), grown);
    EXPECT_EQ(place.Names(), names);
  }
  if (!tried_full_disk) std::cout << "[ INFO ] only the file-size limit stood for a full disk\n";
}

// A file system with room for bytes but no inode left: the new file cannot be
// made, which is no full disk but a file that cannot be created, and the log
// is untouched.
TEST(FullDisk, NoInodeLeftIsACreateErrorAndKeepsTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir scratch;
  const std::string root = scratch.File("fs");
  fs::create_directory(root);
  if (::mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              "size=4m,nr_inodes=16,mode=0755") != 0) {
    GTEST_SKIP() << "no tmpfs could be mounted here";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{root};
  const std::string log = root + "/log.txt";
  WriteBytes(log, "first 10ms\nsecond\n");
  for (int i = 0;; ++i) {
    const int fd = ::open((root + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC);
      break;
    }
    ::close(fd);
  }
  RunOptions options;
  options.args = {log};
  RunResult run = RunMscut(options);
  const std::string left = ReadBytes(log);
  const std::vector<std::string> names = NamesIn(root);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Masked(run.err),
            Report("EFCreateError", CannotText("create", log, "No space left on device")));
  EXPECT_EQ(left, "first 10ms\nsecond\n");
  EXPECT_EQ(std::count_if(
                names.begin(), names.end(),
                [](const std::string& name) { return name.find("mscut") != std::string::npos; }),
            0);
}

}  // namespace
}  // namespace mscut
