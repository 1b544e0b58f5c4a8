#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tools/workerproto/picture_bound.h"

namespace vf::gstreamer {

// The largest picture an input may declare: at most maxPixels pixels and
// each side at most maxSide.
struct PictureBound {
  uint64_t maxPixels = workerproto::kDefaultMaxInputPixels;
  uint64_t maxSide = workerproto::kMaxInputSide;

  bool Fits(uint64_t width, uint64_t height) const {
    return width <= maxSide && height <= maxSide && width * height <= maxPixels;
  }
};

// What the headers of one encoded frame (or one access unit, or one
// decoder configuration record) tell before it is decoded.
struct FrameInfo {
  // The decoder can start over here: a VP8 or VP9 key frame, an H.264 IDR
  // picture, an H.265 random-access picture, an H.263 intra picture.
  bool key = false;
  // A picture size was declared and it does not fit the bound.
  bool oversized = false;
  // A header that declares a picture size ends (or turns invalid) before the
  // size could be read: the decoder could be asked for anything.
  bool unreadable = false;
  // The declared picture: the first one that does not fit, else the largest
  // that fits; 0 x 0 when none was declared.
  uint64_t width = 0;
  uint64_t height = 0;

  // Whether the frame must not reach the decoder.
  bool Rejected() const { return oversized || unreadable; }
};

// The readers below are pure functions of their bytes: they never read past
// the end of `data`, allocate nothing and accept any input. Each mirrors the
// fields its decoder reads to size its pictures.

// A VP8 frame (RFC 6386 9.1): key frames carry the start code and the
// 14-bit width and height.
FrameInfo ReadVp8Frame(std::span<const uint8_t> data, const PictureBound& bound);

// A VP9 frame or superframe: each frame's uncompressed header declares its
// size when it is a key frame, an intra-only frame or an inter frame that
// takes its size from none of its references.
FrameInfo ReadVp9Frame(std::span<const uint8_t> data, const PictureBound& bound);

// An H.263 or H.263+ picture: the first picture start code, then PTYPE's
// source format or, with PLUSPTYPE, the custom picture format.
FrameInfo ReadH263Picture(std::span<const uint8_t> data, const PictureBound& bound);

// An H.264 access unit: every sequence parameter set in it, and whether it
// holds an IDR slice. nalLengthSize is 1 to 4 for length-prefixed units
// (stream-format avc, avc3), 0 for start codes (byte-stream).
FrameInfo ReadH264AccessUnit(std::span<const uint8_t> data, int nalLengthSize,
                             const PictureBound& bound);

// An H.265 access unit, likewise (hvc1, hev1 or byte-stream).
FrameInfo ReadH265AccessUnit(std::span<const uint8_t> data, int nalLengthSize,
                             const PictureBound& bound);

// The sequence parameter sets of an AVCDecoderConfigurationRecord (the
// codec_data of stream-format avc). nalLengthSize receives the length size
// the record announces.
FrameInfo ReadAvcConfig(std::span<const uint8_t> data, const PictureBound& bound,
                        int* nalLengthSize);

// The sequence parameter sets of an HEVCDecoderConfigurationRecord (hvc1).
FrameInfo ReadHevcConfig(std::span<const uint8_t> data, const PictureBound& bound,
                         int* nalLengthSize);

// The record rebuilt without its sequence parameter sets that are oversized
// or unreadable, everything else kept as it was; `kept` receives how many
// sequence parameter sets remain. Empty (and `kept` 0) when the record cannot
// be read as a whole, or is not in the configuration record form.
// Depayloaders keep every parameter set they were ever sent under its id, so
// one bomb stays in every later record of the stream: this lets the sets that
// fit through.
std::vector<uint8_t> FilterAvcConfig(std::span<const uint8_t> data, const PictureBound& bound,
                                     size_t* kept);
std::vector<uint8_t> FilterHevcConfig(std::span<const uint8_t> data, const PictureBound& bound,
                                      size_t* kept);

}  // namespace vf::gstreamer
