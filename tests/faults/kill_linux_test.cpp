// SIGKILL at moments spread over the whole rewrite of a 200 MB file, and at
// each system call of the rewrite of a small one: after every kill the file
// holds either its old bytes or its new ones, and nothing is left beside it.
// The new content goes to an unnamed temporary file, so a kill before the
// rename leaves no name behind. A file written where it stands may be left
// with anything only while a hidden copy of its old bytes lies beside it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/report.h"
#include "support/sample.h"

namespace mscut {
namespace {

using namespace test;

constexpr std::size_t kFileBytes = 200u << 20;
constexpr int kKills = 50;
constexpr unsigned kSeed = 20261222;

// A log whose lines are mostly kept, so that the new content is large too and
// its write takes a good share of the run; the new content is built beside it.
Contents MakeLog() {
  Contents c;
  c.before.reserve(kFileBytes + 100);
  c.after.reserve(kFileBytes);
  std::mt19937 random(kSeed);
  char line[128];
  for (unsigned i = 0; c.before.size() < kFileBytes; ++i) {
    unsigned pick = random() % 20;
    if (pick < 14) {
      int kept = std::snprintf(line, sizeof line, "GET/api/v1/items/%08u?took=%ums", i,
                               static_cast<unsigned>(random() % 1000));
      c.before.append(line, static_cast<std::size_t>(kept)).append(" 200 OK\n");
      c.after.append(line, static_cast<std::size_t>(kept)).append("\r\n");
    } else if (pick < 17) {
      c.before += "heartbeat " + std::to_string(i) + " fine\r\n";
    } else {
      c.before += std::to_string(i) + "ms\r";
      c.after += "\r\n";
    }
  }
  return c;
}

enum class Holds { kBefore, kAfter, kNeither };

// Which of the two contents the file holds, compared block by block as it is
// read; `size` is the file's size as read.
Holds WhatFileHolds(const std::string& path, const Contents& c, std::size_t& size) {
  size = 0;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return Holds::kNeither;
  bool before = true, after = true;
  static char block[1 << 20];
  for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) {
    const std::size_t got = static_cast<std::size_t>(n);
    before = before && size + got <= c.before.size() &&
             std::memcmp(block, c.before.data() + size, got) == 0;
    after = after && size + got <= c.after.size() &&
            std::memcmp(block, c.after.data() + size, got) == 0;
    size += got;
  }
  ::close(fd);
  if (before && size == c.before.size()) return Holds::kBefore;
  if (after && size == c.after.size()) return Holds::kAfter;
  return Holds::kNeither;
}

bool SupportsUnnamedFiles(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(Kill, FileHoldsOldOrNewBytesAndNothingIsLeft) {
  if (kSanitized) {
    GTEST_SKIP() << "the kills run against the default build: the system calls that decide "
                    "what a kill leaves are the same there, and under the sanitizers the same "
                    "50 kills take twice as long";
  }
  TempDir dir;
  if (!SupportsUnnamedFiles(dir.Path())) {
    GTEST_SKIP() << "the file system of " << dir.Path()
                 << " has no unnamed temporary files: a kill there leaves a named one";
  }
  const Contents log = MakeLog();
  const std::string path = dir.File("log.txt");

  // One whole run first: it gives the span over which the kills are spread.
  WriteBytes(path, log.before);
  RunOptions options;
  options.args = {path};
  auto start = std::chrono::steady_clock::now();
  RunResult whole = RunMscut(options);
  auto span = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(whole.out, "Ready!\r\n") << whole.err;
  std::size_t size = 0;
  ASSERT_EQ(WhatFileHolds(path, log, size), Holds::kAfter) << "the whole run gave other bytes";

  // Kill moments drawn from the whole run's span, until enough kills have
  // landed before the run's end.
  std::mt19937_64 random(kSeed);
  std::uniform_int_distribution<long long> moment(
      0, std::chrono::duration_cast<std::chrono::microseconds>(span).count());
  int landed = 0, left_old = 0, late = 0;
  Holds holds = Holds::kAfter;
  for (int run_index = 0; landed < kKills && run_index < 2 * kKills; ++run_index) {
    if (holds != Holds::kBefore) WriteBytes(path, log.before);
    const std::chrono::microseconds delay(moment(random));
    options.during = [delay](long pid) {
      std::this_thread::sleep_for(delay);
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    };
    RunResult run = RunMscut(options);
    holds = WhatFileHolds(path, log, size);
    ASSERT_NE(holds, Holds::kNeither)
        << "a kill after " << delay.count() << " us (seed " << kSeed << ") left " << size
        << " bytes, neither the old " << log.before.size() << " nor the new " << log.after.size();
    ASSERT_EQ(dir.Names(), std::vector<std::string>{"log.txt"})
        << "a kill after " << delay.count() << " us left a file beside it";
    if (run.signal != SIGKILL) {
      ++late;
      continue;
    }
    ++landed;
    if (holds == Holds::kBefore) ++left_old;
  }
  std::cout << "[ INFO ] " << landed << " kills during the rewrite of a " << log.before.size()
            << "-byte file (" << std::chrono::duration_cast<std::chrono::milliseconds>(span).count()
            << " ms a run, seed " << kSeed << "): " << left_old << " left the old bytes, "
            << landed - left_old << " the new ones; " << late << " more came after the run's end\n";
}

bool IsRename(long number) {
  return number == SYS_rename || number == SYS_renameat || number == SYS_renameat2;
}

// What a killed run may leave: the file's old bytes or its new ones and
// nothing beside; a file written where it stands, anything, while a hidden
// copy of its old bytes lies beside it; a file rewritten through a new one,
// that one's temporary name, only at the rename.
enum class Left { kOld, kNew, kCopy, kName, kOther, kCount };

// Checks what a run killed at the entry of system call `call` left in `dir`,
// where a whole run leaves `names`, and says which of those it is.
void CheckWhatKillLeft(const TempDir& dir, const Contents& log,
                       const std::vector<std::string>& names, bool linked, long call, Left& left) {
  left = Left::kOther;
  const std::string path = dir.File("log.txt");
  std::size_t size = 0;
  const Holds holds = WhatFileHolds(path, log, size);
  std::vector<std::string> all = dir.Names();
  std::vector<std::string> extra;
  std::set_difference(all.begin(), all.end(), names.begin(), names.end(),
                      std::back_inserter(extra));
  if (linked) {
    struct stat a {};
    struct stat b {};
    ::stat(path.c_str(), &a);
    ::stat(dir.File("log-link.txt").c_str(), &b);
    EXPECT_EQ(a.st_ino, b.st_ino) << "the links were split";
  }
  if (extra.empty()) {
    EXPECT_NE(holds, Holds::kNeither) << size << " bytes, neither old nor new";
    left = holds == Holds::kBefore ? Left::kOld : Left::kNew;
    return;
  }
  if (extra.size() != 1) {
    ADD_FAILURE() << "left " << extra.size() << " names beside it, " << extra.front() << "...";
    return;
  }
  const std::string& beside = extra.front();
  if (linked) {
    // A copy of the old bytes, hidden, that the file can be put back from.
    EXPECT_EQ(beside.front(), '.') << beside;
    EXPECT_NE(beside.find("mscut"), std::string::npos) << beside;
    EXPECT_EQ(ReadBytes(dir.File(beside)), log.before) << beside;
    // The old bytes may be nobody else's to read.
    struct stat copy {};
    ASSERT_EQ(::stat(dir.File(beside).c_str(), &copy), 0);
    EXPECT_EQ(copy.st_mode & 077, 0u) << beside;
    left = Left::kCopy;
  } else {
    // Only between the new file's naming and its rename.
    EXPECT_TRUE(IsRename(call)) << "left " << beside;
    EXPECT_NE(holds, Holds::kNeither);
    left = Left::kName;
  }
}

TEST(Kill, AtEachSystemCallOfTheRewrite) {
  struct Case {
    const char* what;
    bool linked;  // a second hard link: written where it stands
    bool grows;
  };
  const Case cases[] = {
      {"in place, shrinking", true, false},
      {"in place, growing", true, true},
      {"through a new file, shrinking", false, false},
      {"through a new file, growing", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (!c.linked && !SupportsUnnamedFiles(dir.Path())) {
      std::cout << "[ INFO ] skipped " << c.what << ": no unnamed temporary files here\n";
      continue;
    }
    const Contents log = RequestLog(300, c.grows);
    const std::string path = dir.File("log.txt"), link = dir.File("log-link.txt");
    const std::vector<std::string> names = c.linked
                                               ? std::vector<std::string>{"log-link.txt", "log.txt"}
                                               : std::vector<std::string>{"log.txt"};
    RunOptions options;
    options.args = {path};
    options.trace_from_open_of = path;

    // Killed at the entry of each system call after the file's open in turn,
    // until a run ends before its stop: that one did the whole rewrite.
    int tally[static_cast<int>(Left::kCount)] = {};
    int kills = 0;
    for (int k = 0;; ++k) {
      for (const std::string& name : dir.Names()) ::unlink(dir.File(name).c_str());
      WriteBytes(path, log.before);
      if (c.linked) ::link(path.c_str(), link.c_str());
      long call = -1;
      options.at_syscall = [k, &call](const SyscallStop& stop) {
        if (!stop.entry || stop.index != k) return AfterStop::kGoOn;
        call = stop.number;
        return AfterStop::kKill;
      };
      RunResult run = RunMscut(options);
      if (call < 0) {
        ExpectTracedReady(run);
        EXPECT_EQ(ReadBytes(path), log.after);
        EXPECT_EQ(dir.Names(), names);
        break;
      }
      ++kills;
      SCOPED_TRACE("killed at the entry of stop " + std::to_string(k) + ", system call " +
                   std::to_string(call));
      ASSERT_EQ(run.signal, SIGKILL);
      Left left = Left::kOther;
      CheckWhatKillLeft(dir, log, names, c.linked, call, left);
      if (testing::Test::HasFatalFailure()) return;
      ++tally[static_cast<int>(left)];
    }
    auto count = [&tally](Left left) { return tally[static_cast<int>(left)]; };
    std::cout << "[ INFO ] " << c.what << ": killed at each of " << kills
              << " stops: " << count(Left::kOld) << " left the old bytes, " << count(Left::kNew)
              << " the new ones, " << count(Left::kCopy) << " a hidden copy of the old, "
              << count(Left::kName) << " a temporary name\n";
  }
}

}  // namespace
}  // namespace mscut

namespace mscut {
namespace {

// A rename is on the disk only once its folder is: after the rename that puts
// the new content in place, the run flushes the folder that holds the file.
TEST(Kill, FolderIsFlushedAfterTheRename) {
  TempDir dir;
  const std::string log = dir.Write("log.txt", "a ms\nb\n");
  bool renamed = false, flushed_after = false;
  RunOptions options;
  options.args = {log};
  options.trace_from_open_of = log;
  options.at_syscall = [&](const SyscallStop& stop) {
    if (!stop.entry && IsRename(stop.number) && stop.result == 0) renamed = true;
    if (stop.entry && renamed && (stop.number == SYS_fsync || stop.number == SYS_fdatasync)) {
      char path[4096] = {};
      const std::string fd = "/proc/" + std::to_string(stop.pid) + "/fd/" +
                             std::to_string(static_cast<int>(stop.args[0]));
      const ssize_t n = ::readlink(fd.c_str(), path, sizeof path - 1);
      struct stat st {};
      if (n > 0 && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) && dir.Path() == path)
        flushed_after = true;
    }
    return AfterStop::kGoOn;
  };
  RunResult run = RunMscut(options);
  ExpectTracedReady(run);
  EXPECT_TRUE(renamed);
  EXPECT_TRUE(flushed_after);
}

}  // namespace
}  // namespace mscut
