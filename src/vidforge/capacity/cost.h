#pragma once

#include <cstdint>
#include <optional>

namespace vf::capacity {

// The CPU cost of one output, in cores, as the admission counts it:
//   kBaseCores + factor[output codec] x megapixels per second of the output
// (width x height x frame rate / 1e6). The base covers what every output
// costs whatever it sends: the relay, the worker's decoder of a 640x360
// input, conversion and the RTP stages. Pure functions; any thread.

// The fixed part of every output, in cores: the median intercept of the
// per-codec fits of bench/capacity (0.025: the worker's input decoding of
// 640x360@25 VP8, conversion, RTP) rounded up for the output's relay, which
// runs in the service.
inline constexpr double kBaseCores = 0.03;

// Cores per megapixel per second of the output codec (a vidforge::Codecs
// value); nothing for a value outside the enumeration.
std::optional<double> CodecFactor(int32_t outCodec);

// Megapixels per second; 0 when a dimension or the rate is not positive.
double MegapixelsPerSecond(int32_t width, int32_t height, int32_t frameRate);

// The cost of an output in cores. An unknown codec costs as much as the
// dearest known one: its worker fails, but the admission stays on the safe
// side.
double OutputCost(int32_t outCodec, int32_t width, int32_t height, int32_t frameRate);

}  // namespace vf::capacity
