// A file system of the test's own on a loop device (ext4 of 8 MiB unless
// told otherwise), mounted at the folder fs of a scratch folder, and
// unmounted with it; where it cannot be made or mounted (no root, no mkfs
// for it, no loop device, a kernel without it), nothing is.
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
  // `mkfs`: the command that makes the file system, given the image's path.
  explicit Ext4Image(const TempDir& scratch, const std::string& mkfs = "mkfs.ext4 -q -F",
                     long size = 8 << 20)
      : mount_(scratch.File("fs")) {
    std::filesystem::create_directory(mount_);
    const std::string image = scratch.File("fs.img");
    WriteBytes(image, "");
    if (::truncate(image.c_str(), size) != 0) return;
    const std::string command = "PATH=$PATH:/sbin:/usr/sbin " + mkfs + " '" + image +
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
