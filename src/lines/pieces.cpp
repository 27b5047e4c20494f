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

namespace mscut {

Crew::Crew(std::size_t helpers) {
  helpers_.reserve(helpers);
  for (std::size_t k = 0; k < helpers; ++k) {
    auto helper = std::make_unique<Helper>();
    helper->crew = this;
    helper->index = k + 1;
    // Each helper is counted before it starts, so that it finds its index
    // below Threads() in every round.
    helpers_.push_back(std::move(helper));
    if (!helpers_.back()->thread.Start(Serve, helpers_.back().get())) {
      helpers_.pop_back();
      break;
    }
  }
}

Crew::~Crew() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto& helper : helpers_) helper->thread.Join();
}

void Crew::Serve(void* arg) {
  Helper& helper = *static_cast<Helper*>(arg);
  Crew& crew = *helper.crew;
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(crew.mutex_);
      crew.start_.wait(lock, [&] { return crew.stop_ || crew.round_ != seen; });
      if (crew.stop_) return;
      seen = crew.round_;
    }
    crew.RunShare(helper.index);
    std::lock_guard<std::mutex> lock(crew.mutex_);
    if (--crew.busy_ == 0) crew.done_.notify_one();
  }
}

void Crew::RunShare(std::size_t index) {
  const std::size_t step = Threads();
  for (std::size_t k = index; k < pieces_; k += step) {
    try {
      (*work_)(k);
    } catch (...) {
      errors_[k] = std::current_exception();
    }
  }
}

void Crew::Run(std::size_t n, const std::function<void(std::size_t)>& work) {
  if (n == 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_ = &work;
    pieces_ = n;
    errors_.assign(n, nullptr);
    busy_ = helpers_.size();
    ++round_;
  }
  start_.notify_all();
  RunShare(0);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
  }
  for (const std::exception_ptr& error : errors_) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace mscut
