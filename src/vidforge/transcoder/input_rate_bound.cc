/*
 * Implements the two token buckets. refill tops both up from the time since the last call, and
 * Admit and UntilRoomFor each call refill before reading the buckets, so the caller only has to
 * pass the time.
 */
#include "vidforge/transcoder/input_rate_bound.h"

#include <algorithm>

namespace vf::transcoder {

void InputRateBound::refill(TimePoint now) {
  // The first call, whatever its time, starts both buckets full at one second of each rate.
  if (!started_) {
    started_ = true;
    last_ = now;
    packets_ = packetRate_;
    bytes_ = byteRate_;
    return;
  }
  // A time at or before the last one adds nothing and leaves last_ where it is, so time that goes
  // backwards earns no tokens.
  if (now <= last_) return;
  const double seconds = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  // Tokens grow by the elapsed seconds times the rate, capped at one second's worth. At 1000 per
  // second, 100 ms after emptying adds 100.
  packets_ = std::min(packetRate_, packets_ + seconds * packetRate_);
  bytes_ = std::min(byteRate_, bytes_ + seconds * byteRate_);
}

bool InputRateBound::Admit(size_t bytes, TimePoint now) {
  if (!Bounded()) return true;
  refill(now);
  const bool packetRoom = packetRate_ <= 0 || packets_ >= 1;
  // A datagram larger than a whole second of the byte rate passes when the
  // bucket is full, and leaves it in debt.
  const bool byteRoom = byteRate_ <= 0 || bytes_ >= std::min(static_cast<double>(bytes), byteRate_);
  if (!packetRoom || !byteRoom) return false;
  // Only a bounded bucket is charged. An unbounded one stays at zero and its check passes on the
  // rate alone.
  if (packetRate_ > 0) packets_ -= 1;
  if (byteRate_ > 0) bytes_ -= static_cast<double>(bytes);
  return true;
}

std::chrono::nanoseconds InputRateBound::UntilRoomFor(size_t packets, size_t bytes, TimePoint now) {
  if (!Bounded()) return std::chrono::nanoseconds(0);
  refill(now);
  double seconds = 0;
  if (packetRate_ > 0) {
    // A need above one second's worth is clipped to a full bucket, since the bucket can never hold
    // more.
    const double need = std::min(static_cast<double>(packets), packetRate_);
    if (packets_ < need) seconds = std::max(seconds, (need - packets_) / packetRate_);
  }
  if (byteRate_ > 0) {
    const double need = std::min(static_cast<double>(packets * bytes), byteRate_);
    if (bytes_ < need) seconds = std::max(seconds, (need - bytes_) / byteRate_);
  }
  seconds = std::min(seconds, 1.0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

}  // namespace vf::transcoder
