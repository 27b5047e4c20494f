// The stops held back on Linux: SIGINT, SIGTERM, SIGHUP and SIGQUIT are
// blocked on mscut's own thread, the only one that takes them (the line
// work's threads block every signal from their start), and left pending.
#include <signal.h>

#include <initializer_list>

#include "platform/stops.h"

namespace mscut::platform {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, signal);
  return set;
}

int held = 0;  // how many StopsHeld are alive; mscut's own thread only

}  // namespace

StopsHeld::StopsHeld() {
  if (held++ != 0) return;
  const sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopsHeld::~StopsHeld() {
  if (--held != 0) return;
  // A pending stop is delivered as the mask opens, with its own action.
  const sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool StopsHeld::Asked() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    // One whose action is to be ignored is dropped as the mask opens.
    struct sigaction action {};
    if (sigismember(&pending, signal) == 1 && ::sigaction(signal, nullptr, &action) == 0 &&
        action.sa_handler != SIG_IGN)
      return true;
  }
  return false;
}

}  // namespace mscut::platform
