#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pipeworker/gstreamer/picture_header.h"

namespace vf::gstreamer {

// The input codecs, told apart by the media type of the decoder's caps.
enum class InputFormat { kUnknown, kVp8, kVp9, kH263, kH264, kH265 };

// "video/x-vp8" and the others; kUnknown for any other type.
InputFormat InputFormatOf(std::string_view mediaType);
// "VP8", "H.264" ...: for log lines.
std::string_view InputFormatName(InputFormat format);

// What the gate decided for one caps event or one frame.
struct GateVerdict {
  bool pass = true;
  // The caps or frame declared a picture over the bound (or one that could
  // not be read): it counts as dropped, and the sender should send a key
  // frame that fits.
  bool rejected = false;
  // The input the caps announce, or the one the frame was read as.
  InputFormat format = InputFormat::kUnknown;
  FrameInfo info;
  // Caps that pass although rejected: their codec_data is to be replaced by
  // this record, rebuilt without the parameter sets over the bound.
  std::vector<uint8_t> codecData;
};

// The caps fields the gate reads.
struct GateCaps {
  std::string_view mediaType = {};
  std::string_view streamFormat = {};       // "avc", "hvc1", "byte-stream" ...; empty when absent
  std::span<const uint8_t> codecData = {};  // empty when absent
  std::optional<int64_t> width = {};        // the caps' own picture size, when given
  std::optional<int64_t> height = {};
};

// Keeps decoder bombs from the decoder: caps and frames whose headers
// declare a picture over the bound never reach it, and it starts again only
// at a key frame that fits (the frames in between refer to a picture the
// decoder never had).
//
// - A rejected caps event (its width and height, or the sequence parameter
//   sets of its codec_data) is dropped, and every frame after it is dropped
//   until caps that fit come: frames made for those caps are not for the
//   decoder's older ones. When the codec_data also holds sequence parameter
//   sets that fit, the caps pass instead with those alone (the depayloaders
//   keep every set they were sent, so a bomb would otherwise stay in every
//   later record), and frames wait for a key frame.
// - A rejected frame is dropped, and so is every frame after it until a key
//   frame that fits.
//
// Threads: OnCaps and OnFrame are called by one streaming thread at a time
// (the decoder's sink pad serialises them); the counters may be read from any
// thread.
class PictureGate {
 public:
  explicit PictureGate(PictureBound bound) : bound_(bound) {}

  GateVerdict OnCaps(const GateCaps& caps);
  GateVerdict OnFrame(std::span<const uint8_t> data);

  const PictureBound& Bound() const { return bound_; }
  InputFormat Format() const { return format_; }
  // Caps and frames rejected for their declared picture.
  uint64_t Rejected() const { return rejected_.load(std::memory_order_relaxed); }
  // Frames dropped after a rejection, before the next key frame that fits.
  uint64_t Skipped() const { return skipped_.load(std::memory_order_relaxed); }

 private:
  FrameInfo readFrame(std::span<const uint8_t> data) const;

  const PictureBound bound_;
  InputFormat format_ = InputFormat::kUnknown;  // of the last caps that passed
  int nalLengthSize_ = 0;                       // likewise; 0: start codes
  bool capsRejected_ = false;                   // the last caps were dropped
  bool waitForKey_ = false;                     // a frame was dropped since the last key frame
  std::atomic<uint64_t> rejected_{0};
  std::atomic<uint64_t> skipped_{0};
};

}  // namespace vf::gstreamer
