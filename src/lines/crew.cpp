/*
 * Runs rounds of numbered pieces on threads that last as long as the crew. Run() sets up a round
 * under the mutex, raises the round number and wakes the helpers, then does its own share; the
 * last helper to finish wakes it again. The round's fields are shared by all threads, so rounds
 * must follow one another, never overlap.
 */
#include "lines/crew.h"

#include <exception>
#include <vector>

#include "platform/machine.h"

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
      // Comparing round numbers lets a helper that reaches the wait late still see a round already
      // begun.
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
  // With 3 helpers the step is 4, so index 1 takes pieces 1, 5, 9.
  for (std::size_t k = index; k < pieces_; k += step) {
    try {
      (*work_)(k);
    } catch (...) {
      // Each piece has its own slot, so this needs no lock.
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
