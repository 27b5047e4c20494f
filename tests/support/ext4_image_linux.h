// An ext4 file system of the test's own, 8 MiB on a loop device, mounted at
// the folder fs of a scratch folder, and unmounted with it; where it cannot
// be made or mounted (no root, no mkfs.ext4, no loop device), nothing is.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/files.h"

namespace mscut::test {

class Ext4Image {
 public:
  explicit Ext4Image(const TempDir& scratch) : mount_(scratch.File("fs")) {
    std::filesystem::create_directory(mount_);
    const std::string image = scratch.File("fs.img");
    WriteBytes(image, "");
    if (::truncate(image.c_str(), 8 << 20) != 0) return;
    const std::string command = "PATH=$PATH:/sbin:/usr/sbin mkfs.ext4 -q -F '" + image +
                                "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + mount_ +
                                "' >/dev/null 2>&1";
    mounted_ = std::system(command.c_str()) == 0;
  }
  Ext4Image(const Ext4Image&) = delete;
  Ext4Image& operator=(const Ext4Image&) = delete;
  ~Ext4Image() {
    if (mounted_ && ::umount(mount_.c_str()) != 0) ::umount2(mount_.c_str(), MNT_DETACH);
  }

  bool Mounted() const { return mounted_; }
  const std::string& Root() const { return mount_; }
  std::string File(const std::string& name) const { return mount_ + "/" + name; }

 private:
  std::string mount_;
  bool mounted_ = false;
};

}  // namespace mscut::test
