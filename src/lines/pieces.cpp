#include "lines/pieces.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "platform/machine.h"

namespace mscut {

namespace {

// Below this, a piece's work takes less time than starting a thread for it.
constexpr std::size_t kMinPiece = std::size_t{1} << 20;

}  // namespace

std::vector<std::size_t> PlanPieces(std::size_t size) {
  std::vector<std::size_t> cuts;
  if (size < 2 * kMinPiece) return cuts;
  const std::size_t pieces = std::min<std::size_t>(platform::UsableProcessors(), size / kMinPiece);
  for (std::size_t k = 1; k < pieces; ++k) cuts.push_back(size / pieces * k);
  return cuts;
}

void RunPieces(std::size_t n, const std::function<void(std::size_t)>& work) {
  if (n == 0) return;
  std::vector<std::exception_ptr> errors(n);
  auto run = [&work, &errors](std::size_t k) {
    try {
      work(k);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(n - 1);
  std::size_t k = 1;
  for (; k < n; ++k) {
    try {
      threads.emplace_back(run, k);
    } catch (...) {
      // No more threads to be had (a process limit, short memory): the
      // threads already started must still be joined, and the rest of the
      // pieces wait for the caller's thread.
      break;
    }
  }
  run(0);
  for (; k < n; ++k) run(k);
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace mscut
