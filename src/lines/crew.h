// A crew of threads, started once, that runs numbered pieces of work round
// after round. The stream gives it a round for each window: the window's
// pieces of lines, each cut on a thread of its own into memory that the
// thread itself touches first, and the reading and writing beside them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/machine.h"

namespace mscut {

// Threads started once that run one round of pieces after another, for
// work that comes in many rounds (a file's windows): a round costs a wake
// and a wait, not a thread's start and join, and each thread keeps its
// processor and its caches from one round to the next.
class Crew {
 public:
  // Starts up to `helpers` threads beside the caller's; fewer when no more
  // can be had (a process limit, short memory).
  explicit Crew(std::size_t helpers);
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  // Ends the threads, once their round is done.
  ~Crew();

  // The threads that run a round: the helpers started and the caller's.
  std::size_t Threads() const { return helpers_.size() + 1; }

  // Runs work(k) for each k below n, piece k on thread k % Threads(), where
  // thread 0 is the caller's: a piece runs on the same thread in every
  // round. Returns when all are done, raising the error of the lowest piece
  // that raised one.
  void Run(std::size_t n, const std::function<void(std::size_t)>& work);

 private:
  struct Helper {
    Crew* crew = nullptr;
    std::size_t index = 0;  // its pieces: those with k % Threads() == index
    platform::Thread thread;
  };
  static void Serve(void* helper);
  // Runs the round's pieces of thread `index`, keeping what each raises.
  void RunShare(std::size_t index);

  std::mutex mutex_;
  std::condition_variable start_, done_;
  std::uint64_t round_ = 0;  // rounds begun
  std::size_t busy_ = 0;     // helpers still at the round's pieces
  bool stop_ = false;
  const std::function<void(std::size_t)>* work_ = nullptr;
  std::size_t pieces_ = 0;
  std::vector<std::exception_ptr> errors_;
  std::vector<std::unique_ptr<Helper>> helpers_;
};

}  // namespace mscut
