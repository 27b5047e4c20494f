// A log on one road of the rewrite, in a scratch folder of its own, and
// where a run that writes it where it stands keeps the copy of its old
// bytes: beside it as .mscut-old-<inode>, or, where its folder takes no new
// file, in the user's own folder as old-<device in hex>-<inode>; a log
// that a second name sends down the road in place; another writer's append.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace mscut::test {

enum class Road {
  kBeside,     // a second hard link: written in place, its old bytes copied beside it
  kOwnFolder,  // run as nobody, in a folder nobody may not write to: written in
               // place, its old bytes copied into nobody's own folder
  kRename,     // one name: through a new file, renamed over it
};

// Where a run as nobody keeps the copy of a file whose folder takes none:
// nobody's home folder, /nonexistent, is no folder.
inline constexpr char kNobodysCopies[] = "/var/tmp/mscut-65534";

// Whether the folder's file system makes unnamed temporary files.
inline bool SupportsUnnamedFiles(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The names in a folder that holds a log with a second name.
inline const std::vector<std::string> kLogAndLink = {"log-link.txt", "log.txt"};

// A log, "log.txt" in `dir`, with a second name beside it, "log-link.txt",
// so that a run writes it where it stands; its path. A link that cannot be
// made ends the test.
inline std::string LinkedLog(const TempDir& dir, const std::string& bytes) {
  const std::string path = dir.Write("log.txt", bytes);
  if (::link(path.c_str(), dir.File("log-link.txt").c_str()) != 0)
    throw std::runtime_error("cannot give " + path + " a second name: " + std::strerror(errno));
  return path;
}

// Another writer's append to the file: one write at its end, as a logger
// makes it.
inline void Append(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

class RoadLog {
 public:
  explicit RoadLog(Road road) : road_(road), path_(dir_.File("log.txt")) {}
  RoadLog(const RoadLog&) = delete;
  RoadLog& operator=(const RoadLog&) = delete;
  ~RoadLog() {
    if (!copy_.empty()) ::unlink(copy_.c_str());
  }

  Road Way() const { return road_; }
  const TempDir& Dir() const { return dir_; }
  const std::string& Path() const { return path_; }
  // Where the copy of the old bytes lies while the file is written in place;
  // empty on the road through a new file.
  const std::string& Copy() const { return copy_; }
  bool CopyLeft() const { return !copy_.empty() && ::access(copy_.c_str(), F_OK) == 0; }

  // The log anew with these bytes, alone in its folder but for its second
  // name, and no copy of an earlier one's.
  void Reset(const std::string& bytes) {
    for (const std::string& name : dir_.Names()) ::unlink(dir_.File(name).c_str());
    if (!copy_.empty()) ::unlink(copy_.c_str());
    if (road_ == Road::kBeside) {
      LinkedLog(dir_, bytes);
    } else {
      WriteBytes(path_, bytes);
    }
    if (road_ == Road::kOwnFolder) {
      ASSERT_EQ(::chown(path_.c_str(), kNobody, kNobody), 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    char own[96];
    std::snprintf(own, sizeof own, "%s/old-%llx-%llu", kNobodysCopies,
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    copy_ = road_ == Road::kBeside      ? dir_.File(".mscut-old-" + std::to_string(st.st_ino))
            : road_ == Road::kOwnFolder ? std::string(own)
                                        : std::string();
    ASSERT_FALSE(CopyLeft()) << copy_ << " is there before any run";
  }

  // The names its folder holds after a whole run.
  std::vector<std::string> Names() const {
    if (road_ == Road::kBeside) return kLogAndLink;
    return {"log.txt"};
  }

  // A plain run on the log, as the user its road is for.
  RunOptions Options() const {
    RunOptions options;
    options.args = {path_};
    options.unprivileged = road_ == Road::kOwnFolder;
    return options;
  }

 private:
  Road road_;
  TempDir dir_;
  std::string path_;
  std::string copy_;
};

}  // namespace mscut::test
