#include "vidforge/capacity/cost.h"

#include <algorithm>
#include <iterator>

#include "vidforge/vidforge.pb.h"

namespace vf::capacity {
namespace {

struct Factor {
  int32_t codec;
  double coresPerMegapixel;
};

// Worker CPU seconds per second per output megapixel per second: the slope
// of a least-squares line over 320x180, 640x360 and 1280x720 at 25 fps
// (H.263: 176x144, 352x288, 704x576), the worker fed with live 640x360@25
// VP8 (a moving test pattern) on a 2-core VM while other jobs loaded it; a
// worker's CPU seconds are its own whatever else runs. Measure again with
//   bench/capacity/run.sh build
// which prints the fitted factors beside these, as ratios. VP9 keeps real
// time only up to 640x360 there (9 packets/s at 1280x720 against 25 at the
// smaller sizes, on 0.30 cores): its factor is the slope over the two
// smaller sizes. A busy picture costs more than the pattern: MAX_CPU_COST
// keeps the headroom. Run the bench on an otherwise quiet machine: a
// starved worker misses real time and its rows are left out of the fit.
constexpr Factor kFactors[] = {
    {vidforge::H263, 0.0025},   {vidforge::H263P, 0.0044}, {vidforge::H264, 0.0044},
    {vidforge::H264HP, 0.0055}, {vidforge::VP8, 0.0104},   {vidforge::H265, 0.0157},
    {vidforge::VP9, 0.0428},
};

}  // namespace

std::optional<double> CodecFactor(int32_t outCodec) {
  for (const auto& f : kFactors)
    if (f.codec == outCodec) return f.coresPerMegapixel;
  return std::nullopt;
}

double MegapixelsPerSecond(int32_t width, int32_t height, int32_t frameRate) {
  if (width <= 0 || height <= 0 || frameRate <= 0) return 0;
  return double(width) * double(height) * double(frameRate) / 1e6;
}

double OutputCost(int32_t outCodec, int32_t width, int32_t height, int32_t frameRate) {
  double factor = 0;
  if (auto f = CodecFactor(outCodec)) {
    factor = *f;
  } else {
    for (const auto& k : kFactors) factor = std::max(factor, k.coresPerMegapixel);
  }
  return kBaseCores + factor * MegapixelsPerSecond(width, height, frameRate);
}

}  // namespace vf::capacity
