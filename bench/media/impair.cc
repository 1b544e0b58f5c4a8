/*
 * Runs the relay on two threads sharing one socket. The receiver reads each datagram, draws its
 * loss and delay under mu_, and pushes survivors into a min-heap ordered by due time and then
 * arrival order. The releaser sleeps on cv_ until the earliest packet is due, sends it outside the
 * lock and counts reorderings. Set changes the draws under the same mutex, so it applies from the
 * next packet.
 */
#include "impair.h"

namespace vf::mediabench {

ImpairedRelay::ImpairedRelay(int destination, const Impairment& impairment)
    : destination_(destination),
      lossPercent_(impairment.lossPercent),
      maxDelay_(impairment.maxDelay),
      maxHeld_(impairment.maxHeld),
      rng_(impairment.seed) {
  fd_ = LoopbackUdp(&port_, 1 << 22);
  receiver_ = std::thread([this] { receive(); });
  releaser_ = std::thread([this] { release(); });
}

ImpairedRelay::~ImpairedRelay() {
  {
    std::lock_guard lock(mu_);
    // Setting stop_ under mu_ keeps the releaser from missing this wake-up between checking stop_
    // and waiting.
    stop_ = true;
  }
  cv_.notify_all();
  receiver_.join();
  releaser_.join();
}

void ImpairedRelay::Set(double lossPercent, Ms maxDelay) {
  std::lock_guard lock(mu_);
  lossPercent_ = lossPercent;
  maxDelay_ = maxDelay;
}

void ImpairedRelay::receive() {
  std::vector<uint8_t> packet;
  while (!stop_)
    ReceiveWaiting(fd_.Get(), Ms(100), packet, [this](std::vector<uint8_t>& p) {
      ++received_;
      const auto now = Clock::now();
      std::lock_guard lock(mu_);
      // Both draws are made for every packet, so that a packet's fate does
      // not depend on what happened to the ones before it.
      const double lossDraw = std::uniform_real_distribution<double>(0, 100)(rng_);
      const auto delayDraw = std::uniform_int_distribution<int64_t>(
          0, std::chrono::duration_cast<std::chrono::microseconds>(maxDelay_).count())(rng_);
      // Every arrival gets a number, dropped ones included, so a gap in order does not by itself
      // mean reordering.
      const uint64_t order = arrivals_++;
      if (lossDraw < lossPercent_) {
        ++lost_;
        return;
      }
      if (held_.size() >= maxHeld_) {
        ++overflow_;
        return;
      }
      held_.push(Held{now + std::chrono::microseconds(delayDraw), order, p});
      cv_.notify_all();
    });
}

void ImpairedRelay::release() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (held_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto due = held_.top().due;
    if (Clock::now() < due) {
      // A packet due sooner may arrive meanwhile: it wakes this wait.
      cv_.wait_until(lock, due);
      continue;
    }
    Held h = held_.top();
    held_.pop();
    // Sending without the lock lets the receiver keep queuing; lastSent_ and anySent_ are touched
    // only by this thread.
    lock.unlock();
    SendTo(fd_.Get(), destination_, h.data.data(), h.data.size());
    ++forwarded_;
    // With orders 5 then 3 leaving, 3 counts as reordered and lastSent_ stays 5.
    if (anySent_ && h.order < lastSent_) ++reordered_;
    if (!anySent_ || h.order > lastSent_) lastSent_ = h.order;
    anySent_ = true;
    lock.lock();
  }
}

}  // namespace vf::mediabench
