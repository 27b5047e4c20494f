// The test file system (support/fuse_faults.cpp) mounted over a backing
// folder, for the cases of the faults test, which is built with its path in
// MSCUT_FUSE_FAULTS (empty where libfuse3 was not found).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace mscut::test {

// The backing folder `backing` of a scratch folder, mounted through the test
// file system at `mnt` beside it, with the given options, for as long as the
// object lives. When it cannot be mounted, Reason() says why.
class FuseMount {
 public:
  explicit FuseMount(std::vector<std::string> options)
      : backing_(dir_.File("backing")), mount_(dir_.File("mnt")) {
    std::filesystem::create_directory(backing_);
    std::filesystem::create_directory(mount_);
    if (std::string(MSCUT_FUSE_FAULTS).empty()) {
      reason_ = "built without libfuse3";
      return;
    }
    if (::geteuid() != 0) {
      reason_ = "mounting the test file system needs root";
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      reason_ = "no /dev/fuse";
      return;
    }
    struct stat folder {};
    ::stat(mount_.c_str(), &folder);
    // Other users too, with the kernel checking each file's modes.
    std::vector<std::string> words{MSCUT_FUSE_FAULTS};
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), {backing_, mount_, "-f", "-o",
                               "allow_other,default_permissions,fsname=fuse_faults"});
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string log = dir_.File("fuse.log");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Gone with the test, should the test end without unmounting.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Up once the mount point is on a device of its own; given up when the
    // file system ends first.
    for (;;) {
      struct stat now {};
      if (::stat(mount_.c_str(), &now) == 0 && now.st_dev != folder.st_dev) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        reason_ = "the test file system did not mount: " + ReadBytes(log);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  ~FuseMount() {
    if (pid_ <= 0) return;
    ::umount2(mount_.c_str(), MNT_DETACH);
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  const std::string& Reason() const { return reason_; }
  const TempDir& Dir() const { return dir_; }
  // A file's path in the backing folder, and through the mount.
  std::string Backing(const std::string& name) const { return backing_ + "/" + name; }
  std::string Mounted(const std::string& name) const { return mount_ + "/" + name; }
  // The names in the backing folder.
  // The library keeps a file removed while it is still open under a
  // .fuse_hidden name until its last handle goes, which for a killed run
  // comes a moment after the run has ended: such names are waited out, for a
  // few seconds, and shown should they stay.
  std::vector<std::string> Names() const {
    for (int tries = 0;; ++tries) {
      std::vector<std::string> names = NamesIn(backing_);
      const bool hidden = std::any_of(names.begin(), names.end(), [](const std::string& name) {
        return name.starts_with(".fuse_hidden");
      });
      if (!hidden || tries == 100) return names;
      ::usleep(50'000);
    }
  }
  // The backing folder and its file handed to the user nobody.
  void GiveToNobody(const std::string& name) const {
    ASSERT_EQ(::chown(backing_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(Backing(name).c_str(), kNobody, kNobody), 0);
  }

 private:
  TempDir dir_;
  std::string backing_;
  std::string mount_;
  pid_t pid_ = -1;
  std::string reason_;
};

}  // namespace mscut::test
