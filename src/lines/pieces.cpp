#include "lines/pieces.h"

#include <algorithm>
#include <exception>
#include <vector>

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
  struct Piece {
    const std::function<void(std::size_t)>* work;
    std::size_t k;
    std::exception_ptr error;
  };
  std::vector<Piece> pieces(n);
  for (std::size_t k = 0; k < n; ++k) pieces[k] = {&work, k, nullptr};
  auto run = [](void* arg) {
    Piece& piece = *static_cast<Piece*>(arg);
    try {
      (*piece.work)(piece.k);
    } catch (...) {
      piece.error = std::current_exception();
    }
  };
  // A thread still running is joined when the vector goes, whatever ends
  // this early.
  std::vector<platform::Thread> threads(n - 1);
  std::size_t k = 1;
  // No more threads to be had (a process limit, short memory): the rest of
  // the pieces wait for the caller's thread.
  while (k < n && threads[k - 1].Start(run, &pieces[k])) ++k;
  run(&pieces[0]);
  for (; k < n; ++k) run(&pieces[k]);
  for (platform::Thread& thread : threads) thread.Join();
  for (const Piece& piece : pieces) {
    if (piece.error) std::rethrow_exception(piece.error);
  }
}

}  // namespace mscut
