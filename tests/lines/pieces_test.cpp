// Work run in pieces on threads: every piece is done, and an error in any
// piece, the first or a later one, ends the work with that error.
#include "lines/pieces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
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

TEST(RunPieces, EveryPieceRunsOnce) {
  for (std::size_t n : {0, 1, 2, 7, 64}) {
    SCOPED_TRACE(n);
    auto runs = Marks(n);
    RunPieces(n, [&runs](std::size_t k) { ++runs[k]; });
    for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(runs[k], 1) << k;
  }
}

TEST(RunPieces, AnErrorInAnyPieceIsRaisedOnceAllAreDone) {
  struct Case {
    std::size_t pieces;
    std::vector<std::size_t> failing;
    std::size_t raised;  // the lowest piece that failed
  };
  const Case cases[] = {
      {1, {0}, 0},    {2, {0}, 0},     {2, {1}, 1},     {5, {3}, 3},        {5, {4}, 4},
      {16, {15}, 15}, {16, {9, 2}, 2}, {16, {0, 5}, 0}, {64, {63, 40}, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.failing) + " of " + std::to_string(c.pieces));
    auto done = Marks(c.pieces);
    std::string raised;
    try {
      RunPieces(c.pieces, [&](std::size_t k) {
        for (std::size_t failing : c.failing) {
          if (k == failing) {
            done[k] = 1;
            Raise(kEReadError, "piece " + std::to_string(k));
          }
        }
        done[k] = 1;
      });
    } catch (const Error& error) {
      EXPECT_EQ(error.Kind(), kEReadError);
      raised = error.Message();
    }
    EXPECT_EQ(raised, "piece " + std::to_string(c.raised));
    // No piece is left running, or never run, when the error comes out.
    for (std::size_t k = 0; k < c.pieces; ++k) EXPECT_EQ(done[k], 1) << k;
  }
}

}  // namespace
}  // namespace mscut
