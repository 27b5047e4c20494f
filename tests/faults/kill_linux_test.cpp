// SIGKILL at moments spread over the whole rewrite of a 200 MB file, and a
// kill or a request to stop at each system call of the rewrite of a small
// one: after every kill the file holds either its old bytes or its new ones,
// and nothing is left beside it. The new content goes to an unnamed
// temporary file, so a kill before the rename leaves no name behind. A file
// written where it stands may be left with anything only while the copy of
// its old bytes lies where the next run finds it, which puts them back; a
// request to stop waits until the file is whole again.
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
#include "support/road_log_linux.h"
#include "support/sample.h"
#include "support/traced_linux.h"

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

// What a stopped run may leave: the file's old bytes or its new ones and
// nothing beside; a file written where it stands, anything, while the copy of
// its old bytes lies where the next run finds it; a file rewritten through a
// new one, that one's temporary name, only at the rename.
enum class Left { kOld, kNew, kCopy, kName, kOther, kCount };

// One case's log on its road, and its two contents.
struct Scene : RoadLog {
  Scene(Road road, Contents contents) : RoadLog(road), log(std::move(contents)) {}
  const Contents& Log() const { return log; }
  void Reset() { RoadLog::Reset(log.before); }

  Contents log;
};

// Checks what a run stopped at the entry of system call `call` (by `signal`)
// left, and says which of those it is; `name` is the name it left beside
// the file, if any.
Left CheckWhatStopLeft(const Scene& scene, long call, int signal, std::string& name) {
  const std::string& path = scene.Path();
  std::size_t size = 0;
  const Holds holds = WhatFileHolds(path, scene.Log(), size);
  const std::vector<std::string> names = scene.Names(), all = scene.Dir().Names();
  std::vector<std::string> extra;
  std::set_difference(all.begin(), all.end(), names.begin(), names.end(),
                      std::back_inserter(extra));
  if (scene.Way() == Road::kBeside) {
    struct stat a {};
    struct stat b {};
    ::stat(path.c_str(), &a);
    ::stat(scene.Dir().File("log-link.txt").c_str(), &b);
    EXPECT_EQ(a.st_ino, b.st_ino) << "the links were split";
  }
  if (scene.Way() == Road::kOwnFolder) {
    // Nothing of the run's own in nobody's folder but the copy itself.
    for (const std::string& own : NamesIn(kNobodysCopies))
      EXPECT_EQ(own.find("log.txt"), std::string::npos) << own;
  }
  struct stat copy {};
  const bool copied = !scene.Copy().empty() && ::stat(scene.Copy().c_str(), &copy) == 0;
  const std::string copy_name = scene.Copy().substr(scene.Copy().rfind('/') + 1);
  std::erase(extra, copy_name);
  name = extra.empty() ? "" : extra.front();
  if (signal != SIGKILL) {
    // A stop waits until the file is whole again, and the run leaves nothing.
    EXPECT_FALSE(copied) << "a stop left " << scene.Copy();
    EXPECT_EQ(extra, std::vector<std::string>{}) << "a stop left a name";
  }
  if (copied) {
    // Whole, named only once it was: the next run puts the file back from
    // it. The old bytes are their owner's alone to read.
    EXPECT_EQ(extra, std::vector<std::string>{}) << "beside the copy";
    EXPECT_EQ(ReadBytes(scene.Copy()), scene.Log().before) << scene.Copy();
    EXPECT_EQ(copy.st_mode & 07777, 0600u) << scene.Copy();
    EXPECT_EQ(copy.st_uid, scene.Way() == Road::kOwnFolder ? kNobody : 0u) << scene.Copy();
    return Left::kCopy;
  }
  if (extra.empty()) {
    EXPECT_NE(holds, Holds::kNeither) << size << " bytes, neither old nor new";
    return holds == Holds::kBefore ? Left::kOld : Left::kNew;
  }
  EXPECT_EQ(extra.size(), 1u) << "left " << extra.size() << " names beside it, " << name << "...";
  // Only between the new file's naming and its rename.
  EXPECT_EQ(scene.Way(), Road::kRename) << "left " << name;
  EXPECT_TRUE(IsRename(call)) << "left " << name;
  EXPECT_NE(holds, Holds::kNeither);
  return Left::kName;
}

// A run whose work is done left the new bytes and nothing beside them. Of
// anything else, a second run makes the new content of the old bytes, the
// rule applied once: it puts the old bytes back from the copy where one is
// left, says Ready!, and leaves nothing of either run beside the file but a
// temporary name that the rename never took.
void CheckSecondRun(const Scene& scene, Left left, const std::string& name) {
  if (left == Left::kNew) return;
  RunResult again = RunMscut(scene.Options());
  SCOPED_TRACE("the second run");
  ExpectReady(again);
  EXPECT_EQ(ReadBytes(scene.Path()), scene.Log().after);
  std::vector<std::string> names = scene.Names();
  if (left == Left::kName) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(scene.Dir().Names(), names);
  EXPECT_TRUE(scene.Copy().empty() || ::access(scene.Copy().c_str(), F_OK) != 0)
      << scene.Copy() << " stayed";
}

bool WritesToStandardOutput(const SyscallStop& stop) {
  return stop.entry && (stop.number == SYS_write || stop.number == SYS_writev) && stop.args[0] == 1;
}

// Stopped at the entry of each system call after the file's open in turn:
// killed, or asked to stop by a signal that the run defers while the file is
// not whole. Then one check for every stop: what the run left, and what a
// second run makes of it.
TEST(Kill, AtEachSystemCallOfTheRewrite) {
  if (kSanitized) {
    GTEST_SKIP() << "the stops run against the default build: the system calls that decide what "
                    "a stop leaves are the same there, a sanitized run traced to its exit cannot "
                    "look for leaks, and the same two thousand stops take minutes longer";
  }
  struct Case {
    const char* what;
    Road road;
    bool grows;
    int signal;
  };
  const Case cases[] = {
      {"in place, shrinking, killed", Road::kBeside, false, SIGKILL},
      {"in place, growing, killed", Road::kBeside, true, SIGKILL},
      {"in place, shrinking, interrupted", Road::kBeside, false, SIGINT},
      {"in place, growing, interrupted", Road::kBeside, true, SIGINT},
      {"in place, growing, terminated", Road::kBeside, true, SIGTERM},
      {"in nobody's own folder, shrinking, killed", Road::kOwnFolder, false, SIGKILL},
      {"in nobody's own folder, growing, killed", Road::kOwnFolder, true, SIGKILL},
      {"in nobody's own folder, growing, hung up", Road::kOwnFolder, true, SIGHUP},
      {"through a new file, shrinking, killed", Road::kRename, false, SIGKILL},
      {"through a new file, growing, killed", Road::kRename, true, SIGKILL},
      {"through a new file, shrinking, interrupted", Road::kRename, false, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.road == Road::kOwnFolder && ::geteuid() != 0) {
      std::cout << "[ INFO ] skipped " << c.what << ": needs root, and the user nobody\n";
      continue;
    }
    Scene scene(c.road, RequestLog(300, c.grows));
    if (c.road == Road::kRename && !SupportsUnnamedFiles(scene.Dir().Path())) {
      std::cout << "[ INFO ] skipped " << c.what << ": no unnamed temporary files here\n";
      continue;
    }
    int tally[static_cast<int>(Left::kCount)] = {};
    int stops = 0;
    RunOptions options = scene.Options();
    options.trace_from_open_of = scene.Path();
    bool told = false;  // Ready! was written before the stop
    // The first stop that fails ends its case: the next stops would tell the same.
    const bool whole = AtEachStop(
        options,
        [&] {
          scene.Reset();
          told = false;
        },
        [&](const SyscallStop& stop) {
          if (c.signal == SIGKILL) return AfterStop::kKill;
          // A write under way ends before the signal's action.
          told = told || WritesToStandardOutput(stop);
          ::kill(static_cast<pid_t>(stop.pid), c.signal);
          return AfterStop::kRelease;
        },
        [&](const RunResult& run, const SyscallStop& stop) {
          ++stops;
          // The run ends by the signal, with no word; one at its exit is too late.
          if (c.signal != SIGKILL && stop.number == SYS_exit_group) {
            EXPECT_EQ(run.exit_code, 0);
          } else {
            ASSERT_EQ(run.signal, c.signal) << run.out << run.err;
          }
          EXPECT_EQ(run.out, told ? "Ready!\r\n" : "");
          EXPECT_EQ(run.err, "");
          std::string name;
          const Left left = CheckWhatStopLeft(scene, stop.number, c.signal, name);
          CheckSecondRun(scene, left, name);
          ++tally[static_cast<int>(left)];
        },
        {.until_failure = true,
         .watch = [&](const SyscallStop& stop) { told = told || WritesToStandardOutput(stop); }});
    if (testing::Test::HasFatalFailure()) return;
    if (whole) {
      EXPECT_EQ(ReadBytes(scene.Path()), scene.Log().after);
      EXPECT_EQ(scene.Dir().Names(), scene.Names());
    }
    auto count = [&tally](Left left) { return tally[static_cast<int>(left)]; };
    std::cout << "[ INFO ] " << c.what << ": stopped at each of " << stops
              << " stops: " << count(Left::kOld) << " left the old bytes, " << count(Left::kNew)
              << " the new ones, " << count(Left::kCopy) << " the copy of the old, "
              << count(Left::kName) << " a temporary name\n";
  }
}

}  // namespace
}  // namespace mscut
