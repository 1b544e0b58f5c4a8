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

}  // namespace vf::sync
