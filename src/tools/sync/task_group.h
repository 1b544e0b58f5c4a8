#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vf::sync {

// Owns short-lived hand-off tasks. Spawn starts one thread per task and reaps
// the ones that already finished; the destructor joins whatever still runs, so
// no task outlives the object that owns the group.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { JoinAll(); }

  void Spawn(std::function<void()> fn);

  // Joins every task; new tasks may be spawned afterwards.
  void JoinAll();

  // Number of tasks not yet reaped (running or finished since the last reap).
  std::size_t Size() const;

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> finished;
    std::thread thread;
  };
  mutable std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
};

// Runs short-lived tasks on reused threads. Spawn hands the task to a thread
// that waits idle, or starts a new thread when none does, so a task starts at
// once and never waits behind another (a task that blocks holds up nothing
// else); nothing queues beyond the idle threads ready to take it. A thread
// left idle for `idleTimeout` ends, and one that finds `maxIdle` threads
// already idle ends at once, so a burst leaves no crowd of threads behind.
// Any thread may call Spawn; the destructor (or JoinAll) waits for the
// running tasks and ends every thread, so no task outlives the pool.
class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(5),
                    std::size_t maxIdle = 32)
      : idleTimeout_(idleTimeout), maxIdle_(maxIdle) {}
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool() { JoinAll(); }

  void Spawn(std::function<void()> fn);

  // Waits for the running tasks and ends every thread; tasks may be spawned
  // again afterwards.
  void JoinAll();

  // Threads alive now, busy or idle.
  std::size_t Threads() const;
  // Threads waiting for a task now.
  std::size_t Idle() const;

 private:
  using ThreadList = std::list<std::thread>;
  void work(ThreadList::iterator self, std::function<void()> fn);
  void joinEnded(std::unique_lock<std::mutex>& lock);

  const std::chrono::milliseconds idleTimeout_;
  const std::size_t maxIdle_;
  mutable std::mutex mu_;
  std::condition_variable taskReady_;  // a task was queued, or the pool is ending
  std::condition_variable threadEnded_;
  // Tasks handed to idle threads and not yet taken. Each was queued only
  // after claiming one idle thread, so there are never more of them than
  // waiting threads.
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::size_t idle_ = 0;                     // unclaimed waiting threads; guarded by mu_
  bool ending_ = false;                      // guarded by mu_
  ThreadList threads_;                       // alive; guarded by mu_
  ThreadList ended_;                         // returned from work(), to join; guarded by mu_
};

}  // namespace vf::sync
