// A child process that sets itself up as a test asks (a mount of its own,
// another user, a file held open), says whether that worked, and then waits
// until the test is done with it: a party whose state the run reaches
// through /proc.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace mscut::test {

class WaitingChild {
 public:
  // `setup` runs in the child and says whether it worked.
  explicit WaitingChild(const std::function<bool()>& setup) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      const char said = setup() ? '1' : '0';
      if (::write(ready[1], &said, 1) != 1) ::_exit(1);
      char done = 0;
      (void)!::read(hold[0], &done, 1);  // until the test closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char said = '0';
    usable_ = pid_ > 0 && ::read(ready[0], &said, 1) == 1 && said == '1';
    ::close(ready[0]);
  }
  WaitingChild(const WaitingChild&) = delete;
  WaitingChild& operator=(const WaitingChild&) = delete;
  ~WaitingChild() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // Whether the child is there, set up.
  bool Usable() const { return usable_; }
  std::string Proc() const { return "/proc/" + std::to_string(pid_); }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool usable_ = false;
};

// In a child's setup: a mount namespace of its own, with a small file
// system over `folder` that only it sees.
inline bool MountOwnFileSystem(const std::string& folder) {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") == 0;
}

}  // namespace mscut::test
