// The user's requests to stop (Ctrl+C, a terminal closed, a polite kill),
// held back while a file is between two whole states.
#pragma once

namespace mscut::platform {

// While one is alive, a request to stop the process waits. When the last
// one goes, a request that came meanwhile ends the process as it would have
// at once: no message, the status of a run stopped that way. A kill that
// cannot be caught (SIGKILL, a power cut) is not held back; the next run
// mends what it left.
class StopsHeld {
 public:
  StopsHeld();
  StopsHeld(const StopsHeld&) = delete;
  StopsHeld& operator=(const StopsHeld&) = delete;
  ~StopsHeld();

  // True when a request to stop came meanwhile: work that can still be
  // given up without leaving anything behind gives up.
  static bool Asked();
};

}  // namespace mscut::platform
