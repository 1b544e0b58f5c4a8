// The RTP proxy's stream transformation: what a test's row claims to add to
// a stream is in the packets, and the stream itself stays whole.
#include "support/rtp_proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vf::testsupport {
namespace {

// Reads the sequence number from bytes 2 and 3, big-endian.
uint16_t seqOf(const std::string& p) {
  return static_cast<uint16_t>((uint8_t(p[2]) << 8) | uint8_t(p[3]));
}

// An RTP packet: version 2, payload type 96, SSRC 0x01020304.
std::string packet(uint16_t seq, bool marker, const std::string& payload) {
  std::string p(12, '\0');
  p[0] = static_cast<char>(0x80);
  p[1] = static_cast<char>(96 | (marker ? 0x80 : 0));
  p[2] = static_cast<char>(seq >> 8);
  p[3] = static_cast<char>(seq);
  // Timestamp 90, set in its low byte only.
  p[7] = 90;
  p[8] = 1, p[9] = 2, p[10] = 3, p[11] = 4;
  return p + payload;
}

TEST(RtpTransformTest, AddsCsrcListThenOneByteExtensionAndKeepsThePayload) {
  // Expected layout: 12-byte header, two CSRCs at 12..19, extension header at 20, elements at 24
  // and 28, payload from 32.
  RtpTransform t({.headerExtension = true, .csrcs = 2});
  const auto out = t.Push(packet(7, true, "\x65payload"));
  ASSERT_EQ(out.size(), 1u);
  const std::string& p = out[0];
  EXPECT_EQ(uint8_t(p[0]), 0x80 | 0x10 | 2);  // X bit, CC 2
  EXPECT_EQ(seqOf(p), 7);
  EXPECT_EQ(p.substr(12, 4), std::string("\x0c\x5c\x00\x00", 4));
  EXPECT_EQ(p.substr(16, 4), std::string("\x0c\x5c\x00\x01", 4));
  EXPECT_EQ(p.substr(20, 4), std::string("\xbe\xde\x00\x02", 4));  // 0xBEDE, 2 words
  EXPECT_EQ(uint8_t(p[24]), (3 << 4) | 2);                         // id 3, 3 bytes
  EXPECT_EQ(uint8_t(p[28]), (5 << 4) | 1);                         // id 5, 2 bytes
  EXPECT_EQ(p.substr(32), "\x65payload");
  EXPECT_EQ(t.Stats().extended, 1);
  EXPECT_EQ(t.Stats().withCsrcs, 1);
}

TEST(RtpTransformTest, PaddingOnlyPacketsTakeSequenceNumbersInsideAndBetweenFrames) {
  // 0x7c is an FU indicator of type 28. FU header 0x85 starts an IDR unit and 0x45 ends it, so the
  // first packet gets padding inside an open FU-A and the marked one gets padding between frames.
  RtpTransform t({.paddingBetweenFrames = true, .paddingInsideFrames = true});
  std::vector<std::string> out;
  // An IDR slice in two FU-A fragments (start, then end with the marker).
  for (const auto& p : {packet(100, false,
                               "\x7c\x85"
                               "aaaa"),
                        packet(101, true,
                               "\x7c\x45"
                               "bb")}) {
    auto o = t.Push(p);
    out.insert(out.end(), o.begin(), o.end());
  }
  ASSERT_EQ(out.size(), 4u);
  // The output is sender 100, padding 101, sender 101 renumbered to 102, padding 103.
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(seqOf(out[i]), 100 + i) << i;
  for (size_t i : {1u, 3u}) {
    const std::string& pad = out[i];
    EXPECT_EQ(uint8_t(pad[0]), 0x80 | 0x20) << "P bit";
    // 212 bytes minus the 12-byte header gives 200, the count in the last byte.
    EXPECT_EQ(uint8_t(pad.back()), pad.size() - 12) << "padding fills the whole payload";
    EXPECT_EQ(pad.substr(8, 4), out[0].substr(8, 4)) << "the stream's SSRC";
    EXPECT_EQ(pad.substr(4, 4), out[0].substr(4, 4)) << "the frame's timestamp";
  }
  EXPECT_EQ(out[2].substr(12),
            "\x7c\x45"
            "bb");
  EXPECT_EQ(t.Stats().paddingInside, 1);
  EXPECT_EQ(t.Stats().paddingInsideFuA, 1);
  EXPECT_EQ(t.Stats().paddingBetween, 1);
  // RTCP from the sender does not go on.
  EXPECT_TRUE(t.Push(std::string("\x80\xc8\x00\x06", 4) + std::string(24, '\0')).empty());
  EXPECT_EQ(t.Stats().rtcpDropped, 1);
}

TEST(RtpTransformTest, DuplicatesAndReordersWithinThreePacketsAndLosesNothing) {
  // Seed 7 fixes every random draw, so these counts repeat from run to run.
  RtpTransform t({.duplicatePercent = 2, .reorderPercent = 10, .seed = 7});
  std::vector<std::string> out;
  constexpr int kPackets = 2000;
  for (int i = 0; i < kPackets; ++i) {
    // Starting at 65000, the sequence numbers wrap past 65535 after 536 packets.
    auto o = t.Push(packet(static_cast<uint16_t>(65000 + i), i % 3 == 2, "x"));
    out.insert(out.end(), o.begin(), o.end());
  }
  auto rest = t.Flush();
  out.insert(out.end(), rest.begin(), rest.end());
  std::map<uint16_t, int> copies;
  int displaced = 0;
  for (size_t pos = 0; pos < out.size(); ++pos) {
    const uint16_t seq = seqOf(out[pos]);
    ++copies[seq];
    // Behind by at most two places, counting the duplicates before it.
    const int want = static_cast<uint16_t>(seq - 65000);
    const int shift = static_cast<int>(pos) - want;
    EXPECT_LE(shift, 2 + 2 * t.Stats().duplicated) << pos;
    // The difference as int16_t detects a backward step, even across the wrap.
    if (pos > 0 && static_cast<int16_t>(seq - seqOf(out[pos - 1])) < 0) {
      ++displaced;
      // A held packet waits behind at most two others, so it can be at most two numbers back.
      EXPECT_GE(static_cast<int16_t>(seq - seqOf(out[pos - 1])), -2) << pos;
    }
  }
  // Every sequence number arrives, so nothing is lost.
  EXPECT_EQ(copies.size(), static_cast<size_t>(kPackets));
  // With no padding enabled, duplicates are the only extra packets.
  EXPECT_EQ(out.size(), static_cast<size_t>(kPackets + t.Stats().duplicated));
  // 2% of 2000 is about 40; the bounds leave room around it.
  EXPECT_GT(t.Stats().duplicated, 10);
  EXPECT_LT(t.Stats().duplicated, 90);
  EXPECT_GT(displaced, 100);
  // A packet held back behind its own duplicate shows no displacement.
  EXPECT_LE(displaced, t.Stats().reordered);
  EXPECT_GE(displaced, t.Stats().reordered - t.Stats().duplicated);
}

TEST(RtpTransformTest, GarbageCarriesTheStreamsSsrcOnceItIsKnown) {
  RtpTransform t({.garbagePerSecond = 100});
  // Before any RTP packet, the stream's SSRC is unknown and no garbage is made.
  EXPECT_TRUE(t.Garbage().empty());
  t.Push(packet(1, true, "x"));
  const std::string g = t.Garbage();
  // The smallest garbage packet is 12 + 20 bytes.
  ASSERT_GE(g.size(), 32u);
  EXPECT_EQ(uint8_t(g[0]), 0x80);
  EXPECT_EQ(uint8_t(g[1]) & 0x7f, 96);
  EXPECT_EQ(g.substr(8, 4), std::string("\x01\x02\x03\x04"));
}

}  // namespace
}  // namespace vf::testsupport
