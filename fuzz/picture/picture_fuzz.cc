// Fuzzes the readers of the picture sizes that input frame headers declare,
// and the gate over them. On every input, for every reader and under a tight
// and the default bound:
//  - nothing is read past the input (AddressSanitizer);
//  - a declared size is either oversized or fits the bound, as Fits says;
//  - a configuration record rebuilt without its rejected parameter sets
//    reads back with none rejected, and keeps what it says it kept;
//  - the gate passes no frame that its reader rejects.
#include <cstdint>
#include <span>
#include <vector>

#include "../fuzz_check.h"
#include "pipeworker/gstreamer/picture_gate.h"
#include "pipeworker/gstreamer/picture_header.h"

namespace {

using vf::gstreamer::FrameInfo;
using vf::gstreamer::PictureBound;

void checkInfo(const FrameInfo& info, const PictureBound& bound) {
  if (info.oversized) {
    CHECK(!bound.Fits(info.width, info.height));
  } else if (!info.unreadable) {
    CHECK(bound.Fits(info.width, info.height));
  }
}

void checkRecord(std::span<const uint8_t> data, const PictureBound& bound, bool hevc) {
  size_t kept = 0;
  const std::vector<uint8_t> filtered = hevc ? vf::gstreamer::FilterHevcConfig(data, bound, &kept)
                                             : vf::gstreamer::FilterAvcConfig(data, bound, &kept);
  if (filtered.empty()) {
    CHECK(kept == 0);
    return;
  }
  CHECK(filtered.size() <= data.size());
  int lengthSize = 0;
  const FrameInfo again = hevc ? vf::gstreamer::ReadHevcConfig(filtered, bound, &lengthSize)
                               : vf::gstreamer::ReadAvcConfig(filtered, bound, &lengthSize);
  CHECK(!again.Rejected());
  size_t keptAgain = 0;
  const std::vector<uint8_t> twice =
      hevc ? vf::gstreamer::FilterHevcConfig(filtered, bound, &keptAgain)
           : vf::gstreamer::FilterAvcConfig(filtered, bound, &keptAgain);
  CHECK(twice == filtered);
  CHECK(keptAgain == kept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the end is caught.
  const std::vector<uint8_t> copy(data, data + size);
  const std::span<const uint8_t> d(copy);
  const PictureBound bounds[] = {PictureBound{},
                                 PictureBound{.maxPixels = 352 * 288, .maxSide = 352}};
  for (const PictureBound& b : bounds) {
    checkInfo(vf::gstreamer::ReadVp8Frame(d, b), b);
    checkInfo(vf::gstreamer::ReadVp9Frame(d, b), b);
    checkInfo(vf::gstreamer::ReadH263Picture(d, b), b);
    for (int lengthSize : {0, 1, 2, 4}) {
      checkInfo(vf::gstreamer::ReadH264AccessUnit(d, lengthSize, b), b);
      checkInfo(vf::gstreamer::ReadH265AccessUnit(d, lengthSize, b), b);
    }
    int lengthSize = 0;
    checkInfo(vf::gstreamer::ReadAvcConfig(d, b, &lengthSize), b);
    CHECK(lengthSize >= 0 && lengthSize <= 4);
    checkInfo(vf::gstreamer::ReadHevcConfig(d, b, &lengthSize), b);
    CHECK(lengthSize >= 0 && lengthSize <= 4);
    checkRecord(d, b, false);
    checkRecord(d, b, true);
  }
  // The gate: the first byte picks the input, the rest are frames of 64 bytes.
  if (size > 0) {
    static const char* const kTypes[] = {"video/x-vp8", "video/x-vp9", "video/x-h263",
                                         "video/x-h264", "video/x-h265"};
    vf::gstreamer::PictureGate gate{PictureBound{}};
    gate.OnCaps({.mediaType = kTypes[data[0] % 5], .streamFormat = data[0] & 8 ? "avc" : ""});
    for (size_t at = 1; at < size; at += 64) {
      const std::vector<uint8_t> frame(
          copy.begin() + static_cast<std::ptrdiff_t>(at),
          copy.begin() + static_cast<std::ptrdiff_t>(std::min(size, at + 64)));
      const auto v = gate.OnFrame(frame);
      if (v.info.Rejected()) CHECK(!v.pass && v.rejected);
    }
    CHECK(gate.Rejected() + gate.Skipped() <= (size + 62) / 64);
  }
  return 0;
}
