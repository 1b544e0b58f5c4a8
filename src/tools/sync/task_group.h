#pragma once

#include <atomic>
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

}  // namespace vf::sync
