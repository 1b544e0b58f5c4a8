/*
 * Tests PictureGate by feeding it scripted sequences of caps events and frames and checking each
 * verdict's pass flag. Afterwards they check the Rejected and Skipped counters and the stored
 * format. The frames are built by hand: VP8 key and inter frames, H.264 access units of
 * length-prefixed NAL units, and H.264 decoder configuration records wrapping parameter sets. The
 * sequences cover oversized pictures in frames, in caps records, in in-band parameter sets and in
 * caps sizes, as well as input the gate does not read.
 */
#include "pipeworker/gstreamer/picture_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vf::gstreamer {
namespace {

using Bytes = std::vector<uint8_t>;

// The width and height go into bytes 6 to 9, low byte first.
Bytes vp8Key(uint32_t w, uint32_t h) {
  return {
      0x50, 0x2a, 0x00, 0x9d, 0x01, 0x2a, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8),
      0x00, 0x00};
}
const Bytes kVp8Inter = {0x51, 0x2a, 0x00, 0x12};

// x264's SPS of a 320x240 stream, and one of 16384x16384 (baseline profile,
// 1024 x 1024 macroblocks).
const Bytes kSps = {0x67, 0x42, 0xc0, 0x15, 0xd9, 0x01, 0x41, 0xfb, 0x01, 0x6a,
                    0x0c, 0x0c, 0x0d, 0x4a, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00,
                    0x00, 0x03, 0x00, 0x79, 0x1e, 0x2c, 0x5c, 0x90};
const Bytes kBigSps = {0x67, 0x42, 0x00, 0x28, 0xed, 0x00, 0x08, 0x00, 0x00, 0x40, 0x0c, 0x80};

Bytes avcRecord(const Bytes& sps, int lengthSize = 4) {
  // The fifth byte carries lengthSize - 1 in its low bits, which the gate takes as the NAL length
  // size. The record holds the given set and an empty PPS list.
  Bytes r = {1, 0x42, 0xc0, 0x15, uint8_t(0xfc | (lengthSize - 1)), 0xe1, 0, uint8_t(sps.size())};
  r.insert(r.end(), sps.begin(), sps.end());
  r.push_back(0);  // no PPS
  return r;
}

Bytes prefixed(const Bytes& nal, int lengthSize) {
  Bytes out;
  // Writes the unit's size big-endian in lengthSize bytes, then the unit itself.
  for (int i = lengthSize - 1; i >= 0; --i) out.push_back(uint8_t(nal.size() >> (8 * i)));
  out.insert(out.end(), nal.begin(), nal.end());
  return out;
}

const Bytes kIdr = prefixed({0x65, 0x88, 0x84}, 4);
const Bytes kInter = prefixed({0x41, 0x9a, 0x02}, 4);

GateCaps avcCaps(const Bytes& record) {
  return {.mediaType = "video/x-h264", .streamFormat = "avc", .codecData = record};
}

// Each step: what reaches the gate, and whether it passes.
struct Step {
  std::string what;
  bool caps = false;
  GateCaps capsValue;
  Bytes frame;
  bool pass = true;
};

// One gate keeps its state across all steps. The index and the step's text label any failing
// expectation.
void run(PictureGate& gate, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const GateVerdict v = s.caps ? gate.OnCaps(s.capsValue) : gate.OnFrame(s.frame);
    EXPECT_EQ(v.pass, s.pass) << "step " << i << ": " << s.what;
  }
}

TEST(PictureGate, DropsAVp8BombAndWaitsForAKeyFrameThatFits) {
  PictureGate gate{PictureBound{}};
  const GateCaps caps{.mediaType = "video/x-vp8"};
  // The second bomb is rejected again rather than skipped, because rejection is checked before the
  // key-frame wait. That gives two rejections and one skip.
  run(gate, {
                {"caps", true, caps, {}, true},
                {"key 640x480", false, {}, vp8Key(640, 480), true},
                {"inter", false, {}, kVp8Inter, true},
                {"key 16383x16383", false, {}, vp8Key(16383, 16383), false},
                {"inter after the bomb", false, {}, kVp8Inter, false},
                {"another bomb", false, {}, vp8Key(16383, 16383), false},
                {"key 640x480 again", false, {}, vp8Key(640, 480), true},
                {"inter after it", false, {}, kVp8Inter, true},
            });
  EXPECT_EQ(gate.Rejected(), 2u);
  EXPECT_EQ(gate.Skipped(), 1u);
  EXPECT_EQ(gate.Format(), InputFormat::kVp8);
}

TEST(PictureGate, ABombRecordHoldsEveryFrameUntilCapsThatFit) {
  PictureGate gate{PictureBound{}};
  // After the second good caps, the gate still waits for a key frame because of the rejection, so
  // the inter is skipped. Together with the two frames held back by the dropped caps, that makes
  // three skips.
  run(gate, {
                {"caps of 320x240", true, avcCaps(avcRecord(kSps)), {}, true},
                {"IDR", false, {}, kIdr, true},
                {"caps of 16384x16384", true, avcCaps(avcRecord(kBigSps)), {}, false},
                // Made for the dropped record: not for the decoder's older one.
                {"IDR for the bomb", false, {}, kIdr, false},
                {"inter for the bomb", false, {}, kInter, false},
                {"caps of 320x240 again", true, avcCaps(avcRecord(kSps)), {}, true},
                {"inter before a key frame", false, {}, kInter, false},
                {"IDR", false, {}, kIdr, true},
                {"inter", false, {}, kInter, true},
            });
  EXPECT_EQ(gate.Rejected(), 1u);
  EXPECT_EQ(gate.Skipped(), 3u);
}

TEST(PictureGate, InBandSpsUsesTheRecordsLengthSize) {
  PictureGate gate{PictureBound{}};
  // An access unit holding the oversized set and a slice, both with 2-byte lengths as the caps
  // declare.
  const Bytes bomb = [] {
    Bytes au = prefixed(kBigSps, 2);
    const Bytes idr = prefixed({0x65, 0x88}, 2);
    au.insert(au.end(), idr.begin(), idr.end());
    return au;
  }();
  run(gate, {
                {"caps with 2-byte lengths", true, avcCaps(avcRecord(kSps, 2)), {}, true},
                {"SPS of 320x240 in band", false, {}, prefixed(kSps, 2), true},
                {"SPS of 16384x16384 in band", false, {}, bomb, false},
            });
  EXPECT_EQ(gate.Rejected(), 1u);
}

TEST(PictureGate, ARecordWithSetsThatFitPassesWithoutTheBomb) {
  // The depayloader keeps the bomb's set beside the good one it is sent
  // later: the caps pass with the good one alone, and frames wait for a key
  // frame.
  PictureGate gate{PictureBound{}};
  // A record listing kBigSps then kSps, each after a two-byte length, followed by an empty PPS
  // list.
  Bytes both = {1, 0x42, 0xc0, 0x15, 0xff, 0xe2, 0, uint8_t(kBigSps.size())};
  both.insert(both.end(), kBigSps.begin(), kBigSps.end());
  both.push_back(0);
  both.push_back(uint8_t(kSps.size()));
  both.insert(both.end(), kSps.begin(), kSps.end());
  both.push_back(0);
  // A record holding only the oversized set has nothing to keep, so it is dropped with no
  // codecData.
  const GateVerdict first = gate.OnCaps(avcCaps(avcRecord(kBigSps)));
  EXPECT_FALSE(first.pass);
  EXPECT_TRUE(first.codecData.empty());
  const GateVerdict v = gate.OnCaps(avcCaps(both));
  EXPECT_TRUE(v.pass);
  EXPECT_TRUE(v.rejected);
  // The rebuilt record keeps the good set alone, so it matches a record built from kSps directly.
  EXPECT_EQ(v.codecData, avcRecord(kSps));
  // The caps passed, but the rejection still makes the inter wait for the IDR.
  run(gate, {
                {"inter", false, {}, kInter, false},
                {"IDR", false, {}, kIdr, true},
            });
  // Both caps events count as rejected: the dropped one and the one passed with a rebuilt record.
  EXPECT_EQ(gate.Rejected(), 2u);
}

TEST(PictureGate, ABombRecordThatCannotBeRebuiltIsDropped) {
  PictureGate gate{PictureBound{}};
  // The good set, the bomb, and a PPS list cut short.
  Bytes cut = {1, 0x42, 0xc0, 0x15, 0xff, 0xe2, 0, uint8_t(kSps.size())};
  cut.insert(cut.end(), kSps.begin(), kSps.end());
  cut.push_back(0);
  cut.push_back(uint8_t(kBigSps.size()));
  cut.insert(cut.end(), kBigSps.begin(), kBigSps.end());
  cut.insert(cut.end(), {1, 0, 4, 0x68});
  const GateVerdict v = gate.OnCaps(avcCaps(cut));
  // Even though the good set comes first, this record does not come back rebuilt, so the caps are
  // dropped.
  EXPECT_FALSE(v.pass);
  EXPECT_TRUE(v.rejected);
}

TEST(PictureGate, CapsSizesAreChecked) {
  struct {
    std::optional<int64_t> w, h;
    bool pass;
  } cases[] = {
      {352, 288, true}, {1408, 1152, true},        {16384, 16384, false},
      {-1, 288, false}, {std::nullopt, 288, true},
  };
  // Each case gets a new gate. 1408x1152 sits exactly at both limits and passes, -1 is unreadable,
  // and a missing width skips the size check.
  for (const auto& c : cases) {
    PictureGate gate{PictureBound{.maxPixels = 1408 * 1152, .maxSide = 1408}};
    const GateVerdict v = gate.OnCaps({.mediaType = "video/x-h263", .width = c.w, .height = c.h});
    EXPECT_EQ(v.pass, c.pass) << c.w.value_or(0) << "x" << c.h.value_or(0);
    EXPECT_EQ(v.rejected, !c.pass);
  }
}

TEST(PictureGate, UnknownInputPassesUnread) {
  // A 1x1 bound would reject any readable picture. The frame passes because unknown input is not
  // parsed and counts as a key frame.
  PictureGate gate{PictureBound{.maxPixels = 1, .maxSide = 1}};
  run(gate, {
                {"caps", true, {.mediaType = "video/x-theora"}, {}, true},
                {"anything", false, {}, vp8Key(16383, 16383), true},
            });
  EXPECT_EQ(gate.Rejected(), 0u);
}

TEST(PictureGate, FirstCapsRejectedLeaveNothingThrough) {
  PictureGate gate{PictureBound{}};
  run(gate, {
                {"caps of 16384x16384", true, avcCaps(avcRecord(kBigSps)), {}, false},
                {"IDR", false, {}, kIdr, false},
            });
  // Dropped caps never set the format, so it stays unknown and the IDR is skipped.
  EXPECT_EQ(gate.Format(), InputFormat::kUnknown);
}

}  // namespace
}  // namespace vf::gstreamer
