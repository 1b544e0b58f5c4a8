#pragma once

#include <signal.h>

#include <functional>
#include <initializer_list>
#include <thread>

#include "absl/status/status.h"
#include "tools/sys/unique_fd.h"

namespace vf::sys {

// The set of the given signals.
sigset_t SignalSet(std::initializer_list<int> signals);

// Blocks `set` in the calling thread. Threads started afterwards inherit the
// mask, so a process that calls this first thing in main, before any library
// starts a thread, receives those signals only where it waits for them.
absl::Status BlockSignals(const sigset_t& set);

// Takes the signals of a set on a thread of its own, through a signalfd, and
// calls `onSignal` there with each signal number, in arrival order. The set
// must be blocked in every thread of the process (see BlockSignals), or a
// thread that does not block it may take a signal first.
//
// Only signals sent to the process are taken: a fault raised by an
// instruction (a real SIGSEGV, SIGBUS, SIGILL) is forced on the faulting
// thread with the default action, blocked or not, so it still ends the
// process with a core dump. A terminal's Ctrl-C, kill(1) and a service
// manager's stop all arrive the same way.
//
// Start once; the destructor (or Stop) ends the thread and joins it.
class SignalWatcher {
 public:
  SignalWatcher() = default;
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  ~SignalWatcher() { Stop(); }

  absl::Status Start(const sigset_t& set, std::function<void(int)> onSignal);
  void Stop();

 private:
  void watch();

  std::function<void(int)> onSignal_;
  UniqueFd signals_;  // signalfd of the set
  UniqueFd wake_;     // eventfd written by Stop
  std::thread thread_;
};

}  // namespace vf::sys
