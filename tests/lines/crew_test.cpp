// Work run in pieces on a crew of threads started once, round after round:
// every piece is done, and an error in any piece, the first or a later one,
// ends the round with that error once all are done.
#include "lines/crew.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace mscut {
namespace {

// Marks for the pieces done: one atomic each, written by its own thread.
std::unique_ptr<std::atomic<int>[]> Marks(std::size_t n) {
  auto marks = std::make_unique<std::atomic<int>[]>(n);
  for (std::size_t k = 0; k < n; ++k) marks[k] = 0;
  return marks;
}

// Round after round, a crew runs each piece once, each on the same thread
// every round, the first on the caller's, as many at once as it has
// threads; and a round whose pieces raise leaves the crew as good as new.
TEST(Crew, RunsEveryPieceOnceARoundEachOnItsOwnThread) {
  for (std::size_t helpers : {0, 1, 3}) {
    SCOPED_TRACE(helpers);
    Crew crew(helpers);
    ASSERT_EQ(crew.Threads(), helpers + 1);
    const std::size_t most = 2 * crew.Threads() + 1;
    std::vector<std::thread::id> threads(most);
    for (int round = 0; round < 200; ++round) {
      const std::size_t n = static_cast<std::size_t>(round) % (most + 1);
      auto runs = Marks(n);
      std::vector<std::thread::id> ran(n);
      crew.Run(n, [&](std::size_t k) {
        ++runs[k];
        ran[k] = std::this_thread::get_id();
      });
      for (std::size_t k = 0; k < n; ++k) {
        EXPECT_EQ(runs[k], 1) << k << " in round " << round;
        // Pieces a round apart in the order run on the same thread.
        EXPECT_EQ(ran[k], ran[k % crew.Threads()]) << k;
        if (threads[k] == std::thread::id()) threads[k] = ran[k];
        EXPECT_EQ(ran[k], threads[k]) << k << " moved in round " << round;
      }
      if (n > 0) {
        EXPECT_EQ(ran[0], std::this_thread::get_id());
      }
      for (std::size_t k = 1; k < std::min(n, crew.Threads()); ++k) EXPECT_NE(ran[k], ran[0]) << k;
    }
  }
}

TEST(Crew, RaisesTheLowestErrorOnceAllPiecesAreDone) {
  Crew crew(2);
  for (std::size_t failing : {0, 1, 2, 4}) {
    SCOPED_TRACE(failing);
    auto done = Marks(6);
    std::string raised;
    try {
      crew.Run(6, [&](std::size_t k) {
        done[k] = 1;
        if (k == failing || k == 5) Raise(kEReadError, "piece " + std::to_string(k));
      });
    } catch (const Error& error) {
      raised = error.Message();
    }
    EXPECT_EQ(raised, "piece " + std::to_string(failing));
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(done[k], 1) << k;
    // The next round runs all its pieces.
    auto runs = Marks(3);
    crew.Run(3, [&](std::size_t k) { ++runs[k]; });
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(runs[k], 1) << k;
  }
}

}  // namespace
}  // namespace mscut
