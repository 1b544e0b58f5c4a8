#include "vidforge/transcoder/ping_pacer.h"

namespace vf::transcoder {

bool PingPacer::OnEvent(Clock::time_point now) {
  if (due_) return false;  // the held-back ping carries this event too
  if (!last_ || now - *last_ >= gap_) {
    last_ = now;
    return true;
  }
  due_ = *last_ + gap_;
  return false;
}

bool PingPacer::TakeDue(Clock::time_point now) {
  if (!due_ || now < *due_) return false;
  due_.reset();
  last_ = now;
  return true;
}

}  // namespace vf::transcoder
