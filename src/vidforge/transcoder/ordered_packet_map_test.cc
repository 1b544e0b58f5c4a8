/*
 * Checks OrderedPacketMap against a reference: a std::list for insertion order and an
 * unordered_map from each key to its list position and timestamp. It runs random sets, deletes and
 * front evictions. The timestamp shows which packet a key holds, and the size from sizeFor checks
 * the byte count.
 */
#include "vidforge/transcoder/ordered_packet_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <list>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vf::transcoder {
namespace {

// The datagram length of the packet rtp() makes for timestamp `ts`.
size_t sizeFor(uint32_t ts) { return kRtpFixedHeaderSize + ts % 64; }

// Builds a real RTP datagram whose payload length ties its size to ts, then parses it into a
// handle.
RtpPacketPtr rtp(uint16_t seq, uint32_t ts) {
  RtpHeader h;
  h.PayloadType = 96;
  h.SequenceNumber = seq;
  h.Timestamp = ts;
  h.SSRC = 0x11223344;
  auto b = MarshalRtp(h, std::vector<uint8_t>(sizeFor(ts) - kRtpFixedHeaderSize, 0), 0);
  auto p = RtpPacket::Parse(*b);
  return *p;
}

TEST(OrderedPacketMap, MatchesAReferenceModel) {
  // The reference: insertion order in a list, key -> (position, timestamp).
  OrderedPacketMap m;
  std::list<uint16_t> order;
  std::unordered_map<uint16_t, std::pair<std::list<uint16_t>::iterator, uint32_t>> model;
  size_t modelBytes = 0;
  // A fixed seed makes every run replay the same sequence of operations.
  std::mt19937 rng(7);
  for (int round = 0; round < 2; ++round) {
    // A narrow key range makes replacements and deletions of present keys
    // common; the wide one exercises the whole table.
    const uint32_t keyRange = round == 0 ? 300 : 65536;
    for (uint32_t op = 0; op < 200000; ++op) {
      auto key = static_cast<uint16_t>(rng() % keyRange);
      uint32_t choice = rng() % 10;
      // Six in ten operations set a key, three delete a random key, and one deletes the front when
      // the reference is not empty.
      if (choice < 6) {
        uint32_t ts = op;
        m.Set(key, rtp(key, ts));
        auto it = model.find(key);
        modelBytes += sizeFor(ts);
        if (it == model.end()) {
          order.push_back(key);
          model[key] = {std::prev(order.end()), ts};
        } else {
          modelBytes -= sizeFor(it->second.second);
          it->second.second = ts;
        }
      } else if (choice < 9) {
        bool had = model.count(key) > 0;
        ASSERT_EQ(m.Delete(key), had) << op;
        if (had) {
          modelBytes -= sizeFor(model[key].second);
          order.erase(model[key].first);
          model.erase(key);
        }
      } else if (!order.empty()) {
        // Delete the front, as eviction does.
        ASSERT_EQ(m.FrontKey(), order.front()) << op;
        ASSERT_EQ(m.FrontPacket().Timestamp(), model[order.front()].second);
        ASSERT_TRUE(m.Delete(m.FrontKey()));
        modelBytes -= sizeFor(model[order.front()].second);
        model.erase(order.front());
        order.pop_front();
      }
      // After each operation the test compares the length, the byte count, the touched key's
      // packet and the front key.
      ASSERT_EQ(m.Len(), order.size()) << op;
      ASSERT_EQ(m.Bytes(), modelBytes) << op;
      RtpPacketPtr got = m.Get(key);
      auto it = model.find(key);
      ASSERT_EQ(static_cast<bool>(got), it != model.end()) << op;
      if (got) {
        ASSERT_EQ(got->Timestamp(), it->second.second) << op;
      }
      if (!order.empty()) {
        ASSERT_EQ(m.FrontKey(), order.front()) << op;
      }
    }
    // The whole order, front to back.
    for (uint16_t want : order) {
      ASSERT_EQ(m.FrontKey(), want);
      ASSERT_TRUE(m.Delete(want));
    }
    ASSERT_EQ(m.Len(), 0u);
    ASSERT_EQ(m.Bytes(), 0u);
    modelBytes = 0;
    order.clear();
    model.clear();
  }
  // After the loops, Set then Clear must leave a map that works like a new one. Key 6 becoming the
  // front shows the list starts over.
  m.Set(5, rtp(5, 1));
  m.Clear();
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_EQ(m.Bytes(), 0u);
  EXPECT_FALSE(m.Get(5));
  m.Set(6, rtp(6, 1));
  EXPECT_EQ(m.FrontKey(), 6);
  EXPECT_EQ(m.Len(), 1u);
  EXPECT_EQ(m.Bytes(), sizeFor(1));
}

}  // namespace
}  // namespace vf::transcoder
