#pragma once

#include <sys/types.h>

#include <chrono>
#include <stop_token>

namespace vf::pipeworkerhandler {

// What a worker handler reports to its owner, one method per event. The
// owner passes it to NewPipeworkerHandler and keeps it alive longer than the
// handler. The methods run on the handler's threads and must not destroy the
// handler (its destructor joins the thread that calls them).
class Listener {
 public:
  virtual ~Listener() = default;

  // The worker wants a key frame from the sender. True when the owner took
  // the wish within `wait`; `stop` (the handler stopping) ends the wait early.
  // Runs on a thread of the key-frame callback server, one call per request.
  virtual bool OnKeyFrameWanted(std::chrono::milliseconds wait, std::stop_token stop) = 0;

  // The worker process ended by itself, not through Stop; the handler's
  // ExitCode tells how, and its callback port is free again. Called at most
  // once, on the handler's waiter thread, after the handler stopped.
  virtual void OnWorkerEnded() = 0;

  // The process id of the started worker, then 0 as soon as it has been
  // reaped (however it ended), so the id is never used once it may belong
  // to another process. Called by Run before the waiter starts, then on the
  // waiter thread.
  virtual void OnWorkerProcess(pid_t /*pid*/) {}
};

}  // namespace vf::pipeworkerhandler
