/*
 * Tests the byte bound, the time rule on a steady stream, and the NACK lookup, through
 * table-driven cases and one long stream. Every packet is a real parsed RTP datagram of an exact
 * size.
 */
#include "vidforge/transcoder/retransmission_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "configs/config.h"

namespace vf::transcoder {
namespace {

// A packet of exactly `size` datagram bytes (at least the 12-byte header).
RtpPacketPtr rtp(uint16_t seq, uint32_t ts, size_t size) {
  RtpHeader h;
  h.PayloadType = 96;
  h.SequenceNumber = seq;
  h.Timestamp = ts;
  h.SSRC = 0x11223344;
  // The payload is size minus the fixed header, so the parsed datagram is exactly size bytes.
  auto b = MarshalRtp(h, std::vector<uint8_t>(size - kRtpFixedHeaderSize, 0x5A), 0);
  auto p = RtpPacket::Parse(*b);
  return *p;
}

// The keys held, oldest first, read by taking the buffer apart.
std::vector<uint16_t> drainKeys(RetransmissionBuffer& b, size_t n) {
  // Scanning all 65536 keys yields the held keys in ascending key order, which is the order each
  // case lists them in; n checks the count.
  std::vector<uint16_t> keys;
  for (uint32_t k = 0; k < 65536; ++k) {
    if (b.Get(static_cast<uint16_t>(k))) keys.push_back(static_cast<uint16_t>(k));
  }
  EXPECT_EQ(keys.size(), n);
  return keys;
}

std::vector<uint16_t> range(uint16_t from, uint16_t to) {  // [from, to)
  std::vector<uint16_t> v;
  for (uint32_t k = from; k < to; ++k) v.push_back(static_cast<uint16_t>(k));
  return v;
}

TEST(RetransmissionBuffer, ByteBoundEvictsTheOldestUntilTheBytesFit) {
  struct Push {
    uint16_t seq;
    size_t size;
  };
  struct Case {
    std::string name;
    size_t maxBytes;
    std::vector<Push> pushes;  // all with one timestamp: the time rule never acts
    std::vector<uint16_t> held;
    uint16_t front;
  };
  auto sameSize = [](uint16_t from, uint16_t to, size_t size) {
    std::vector<Push> v;
    for (uint32_t k = from; k < to; ++k) v.push_back({static_cast<uint16_t>(k), size});
    return v;
  };
  auto concat = [](std::vector<Push> a, const std::vector<Push>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const size_t kDefault = configs::kDefaultRetranslatorVideoBufferMaxBytes;
  // With 2796 full datagrams fitting the bound, only keys 4000 - 2796 = 1204 through 3999 of the
  // 4000 pushed remain.
  const uint16_t fit12000 = static_cast<uint16_t>(kDefault / 12000);  // 2796
  // Ten 100-byte packets fill 1000 bytes exactly. A 12-byte eleventh makes 1012 and drops key 0. A
  // 450-byte one makes 1450, and five fronts go to reach 950. Replacing key 5's 100 bytes with 300
  // makes 1200, dropping keys 0 and 1. For the bound of 100, 50 + 200 = 250 drops key 1, and 200
  // alone still exceeds it, so key 2 goes too.
  const std::vector<Case> cases = {
      {"one timestamp, 4000 full datagrams: the newest that fit the default bound", kDefault,
       sameSize(0, 4000, 12000), range(4000 - fit12000, 4000),
       static_cast<uint16_t>(4000 - fit12000)},
      {"exactly at the bound nothing goes", 1000, sameSize(0, 10, 100), range(0, 10), 0},
      {"one byte over the bound drops the front", 1000, concat(sameSize(0, 10, 100), {{10, 12}}),
       range(1, 11), 1},
      {"a large packet drops as many old ones as it needs", 1000,
       concat(sameSize(0, 10, 100), {{10, 450}}), range(5, 11), 5},
      {"a replacement that outgrows the bound drops from the front", 1000,
       concat(sameSize(0, 10, 100), {{5, 300}}), range(2, 10), 2},
      {"a packet larger than the bound is not kept either", 100, {{1, 50}, {2, 200}}, {}, 0},
      {"a zero bound keeps nothing", 0, sameSize(0, 3, 20), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every packet shares timestamp 1234, so the oldest entry's age is always zero and only the
    // byte bound evicts.
    RetransmissionBuffer b(30000, c.maxBytes);
    size_t peak = 0;
    for (const auto& p : c.pushes) {
      b.Push(rtp(p.seq, 1234, p.size));
      // Bytes is read after every push, so peak catches any moment the bound was exceeded after
      // eviction.
      peak = std::max(peak, b.Bytes());
    }
    EXPECT_LE(peak, c.maxBytes);
    EXPECT_EQ(drainKeys(b, c.held.size()), c.held);
    if (!c.held.empty()) {
      EXPECT_EQ(b.FrontKey(), c.front);
    }
    size_t sum = 0;
    for (uint16_t k : c.held) sum += b.Get(k)->Bytes().size();
    EXPECT_EQ(b.Bytes(), sum);
  }
}

TEST(RetransmissionBuffer, TheDefaultBoundHoldsThirtySecondsOfAnEightMegabitStream) {
  // 8 Mbit/s in 1200-byte datagrams: 833 packets a second, 108 ticks of the
  // 90 kHz clock apart. After 40 s only the time rule has evicted anything.
  RetransmissionBuffer b(30000, configs::kDefaultRetranslatorVideoBufferMaxBytes);
  // 40 × 833 = 33320 pushes, fewer than 65536, so every push adds a new key. The largest
  // timestamp, 33319 × 108, stays far below 2^32.
  constexpr uint32_t kTicks = 108, kPackets = 40 * 833;
  for (uint32_t i = 0; i < kPackets; ++i) {
    b.Push(rtp(static_cast<uint16_t>(i), i * kTicks, 1200));
  }
  const uint32_t newestTs = (kPackets - 1) * kTicks;
  const uint32_t frontTs = b.Get(b.FrontKey())->Timestamp();
  // The span is 30000 ms × 90 ticks = 2,700,000 ticks. The first check shows nothing older than
  // that remains. The second shows the packet just before the front was beyond it, so nothing
  // inside the span was dropped.
  EXPECT_LE(newestTs - frontTs, 30000u * 90);
  EXPECT_GT(newestTs - frontTs + kTicks, 30000u * 90) << "packets inside the span were dropped";
  // About 2,700,000 / 108 + 1 = 25001 packets of 1200 bytes stay held, some 30 MB, which this
  // check requires to be under the bound.
  EXPECT_LT(b.Bytes(), b.MaxBytes());
}

TEST(RetransmissionBuffer, NackLookupFollowsTheGenericNackOrder) {
  struct Case {
    std::string name;
    std::vector<uint16_t> buffered;
    uint16_t packetID, lostPackets;
    std::vector<uint16_t> found, missed;
  };
  // Mask bit i names packetID + i + 1. 0x0007 names 11, 12 and 13. 0x0003 after 65535 wraps to 0
  // and 1. 0x8001 after 5 names 6 and 21.
  const std::vector<Case> cases = {
      {"a single packet, buffered", {7}, 7, 0, {7}, {}},
      {"a single packet, missing", {7}, 8, 0, {}, {8}},
      {"bits name the following packets", {10, 12, 13}, 10, 0x0007, {10, 12, 13}, {11}},
      {"all sixteen bits", range(100, 117), 100, 0xFFFF, range(100, 117), {}},
      {"sequence numbers wrap", {65535, 1}, 65535, 0x0003, {65535, 1}, {0}},
      {"nothing buffered", {}, 5, 0x8001, {}, {5, 6, 21}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetransmissionBuffer b(30000, 1 << 20);
    // Every packet here has timestamp 0 and 40 bytes, far under 1 MiB, so neither rule evicts and
    // all buffered keys stay.
    for (uint16_t k : c.buffered) b.Push(rtp(k, 0, 40));
    std::vector<RtpPacketPtr> found;
    std::vector<uint16_t> missed;
    b.LookUpNack(c.packetID, c.lostPackets, found, missed);
    std::vector<uint16_t> foundSeqs;
    // Found packets are compared by sequence number, which here equals the key each was pushed
    // under.
    for (const auto& p : found) foundSeqs.push_back(p->SequenceNumber());
    EXPECT_EQ(foundSeqs, c.found);
    EXPECT_EQ(missed, c.missed);
  }
}

}  // namespace
}  // namespace vf::transcoder
