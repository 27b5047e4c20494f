// SIGKILL at moments spread over the whole rewrite of a 200 MB file: after
// every kill the file holds either its old bytes or its new ones, and nothing
// is left beside it. The new content goes to an unnamed temporary file, so a
// kill before the rename leaves no name behind.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace mscut {
namespace {

using test::RunMscut;
using test::RunOptions;
using test::RunResult;
using test::TempDir;

constexpr std::size_t kFileBytes = 200u << 20;
constexpr int kKills = 50;
constexpr unsigned kSeed = 20261222;

struct Contents {
  std::string before;
  std::string after;
};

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
  if (test::kSanitized) {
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
  test::WriteBytes(path, log.before);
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
    if (holds != Holds::kBefore) test::WriteBytes(path, log.before);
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

}  // namespace
}  // namespace mscut
