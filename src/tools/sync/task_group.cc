#include "tools/sync/task_group.h"

namespace vf::sync {

void TaskGroup::Spawn(std::function<void()> fn) {
  std::list<Task> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->finished->load(std::memory_order_acquire)) done.splice(done.end(), tasks_, it);
      it = next;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{finished, std::thread([fn = std::move(fn), finished] {
                            fn();
                            finished->store(true, std::memory_order_release);
                          })});
  }
  for (auto& t : done) t.thread.join();
}

void TaskGroup::JoinAll() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  for (auto& t : all)
    if (t.thread.joinable()) t.thread.join();
}

std::size_t TaskGroup::Size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

void TaskPool::Spawn(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  joinEnded(lock);
  if (idle_ > 0) {
    --idle_;
    queue_.push_back(std::move(fn));
    taskReady_.notify_one();
    return;
  }
  auto self = threads_.emplace(threads_.end());
  // The new thread reads `self` only under mu_, after this assignment.
  *self = std::thread([this, self, fn = std::move(fn)]() mutable { work(self, std::move(fn)); });
}

void TaskPool::work(ThreadList::iterator self, std::function<void()> fn) {
  fn();
  fn = nullptr;  // free what the task captured before waiting
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty() && (ending_ || idle_ >= maxIdle_)) break;
    ++idle_;
    bool got = taskReady_.wait_for(lock, idleTimeout_, [&] { return !queue_.empty() || ending_; });
    if (!got || queue_.empty()) {
      // Timed out or ending, and nobody claimed this thread: leave.
      --idle_;
      break;
    }
    // The Spawn that queued this task already took this thread off idle_.
    fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
  ended_.splice(ended_.end(), threads_, self);
  threadEnded_.notify_all();
}

void TaskPool::joinEnded(std::unique_lock<std::mutex>& lock) {
  if (ended_.empty()) return;
  ThreadList done;
  done.swap(ended_);
  lock.unlock();
  // Each of these has left work() and only has to return.
  for (auto& t : done) t.join();
  lock.lock();
}

void TaskPool::JoinAll() {
  std::unique_lock lock(mu_);
  ending_ = true;
  taskReady_.notify_all();
  threadEnded_.wait(lock, [&] { return threads_.empty(); });
  ending_ = false;
  joinEnded(lock);
}

std::size_t TaskPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

std::size_t TaskPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

}  // namespace vf::sync
