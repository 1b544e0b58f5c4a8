#include "vidforge/transcoder/sequence_rewriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace vf::transcoder {
namespace {

constexpr uint32_t kSsrc = 0x11223344;

struct Arrival {
  uint16_t seq;
  bool padding;
  std::optional<uint16_t> want;  // nothing: left out
};

struct Case {
  const char* name;
  std::vector<Arrival> arrivals;
};

class SequenceRewriterTable : public ::testing::TestWithParam<Case> {};

TEST_P(SequenceRewriterTable, MapsEachArrival) {
  SequenceRewriter r;
  for (size_t i = 0; i < GetParam().arrivals.size(); ++i) {
    const Arrival& a = GetParam().arrivals[i];
    EXPECT_EQ(r.Map(kSsrc, a.seq, a.padding), a.want) << "arrival " << i << " seq " << a.seq;
  }
}

constexpr bool P = true;   // padding only
constexpr bool M = false;  // media
const std::nullopt_t out = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceRewriterTable,
    ::testing::Values(
        Case{"no_padding_keeps_numbers", {{10, M, 10}, {11, M, 11}, {13, M, 13}, {12, M, 12}}},
        Case{"padding_between_fragments_closes_the_hole",
             {{10, M, 10}, {11, P, out}, {12, M, 11}, {13, P, out}, {14, P, out}, {15, M, 12}}},
        Case{"a_first_packet_of_padding", {{7, P, out}, {8, M, 7}, {9, M, 8}}},
        // A packet that was overtaken maps to the number of its place.
        Case{"late_media_before_a_left_out_packet",
             {{10, M, 10}, {12, P, out}, {13, M, 12}, {11, M, 11}, {14, M, 13}}},
        Case{"late_media_after_a_left_out_packet",
             {{10, M, 10}, {11, P, out}, {14, M, 13}, {12, M, 11}, {13, M, 12}}},
        Case{"duplicates_map_alike",
             {{10, M, 10}, {11, P, out}, {12, M, 11}, {12, M, 11}, {11, P, out}, {10, M, 10}}},
        // Overtaken padding can no longer close its hole: the worker sees one
        // number missing, and the numbers after it are unchanged.
        Case{"late_padding_is_left_out_as_a_gap",
             {{10, M, 10}, {12, M, 12}, {11, P, out}, {13, M, 13}}},
        Case{"wraps_past_65535",
             {{65534, M, 65534}, {65535, P, out}, {0, M, 65535}, {1, P, out}, {2, M, 0}}},
        Case{"a_new_stream_keeps_the_offset",
             {{10, M, 10}, {11, P, out}, {12, M, 11}, {40000, M, 39999}, {40001, M, 40000}}},
        Case{"older_than_the_window",
             {{5000, M, 5000}, {5001, P, out}, {6100, M, 6099}, {5050, M, 5049}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SequenceRewriter, ANewSsrcStartsAfresh) {
  SequenceRewriter r;
  EXPECT_EQ(r.Map(1, 100, false), 100);
  EXPECT_EQ(r.Map(1, 101, true), std::nullopt);
  EXPECT_EQ(r.Map(1, 102, false), 101);
  EXPECT_EQ(r.Offset(), 1);
  EXPECT_EQ(r.Map(2, 500, false), 500);
  EXPECT_EQ(r.Offset(), 0);
  EXPECT_EQ(r.Map(2, 501, false), 501);
}

// A long stream with a tenth of its packets padding only, reordered in small
// steps, across the wrap: the media packets reach the worker in their order
// and numbered without a hole, except one for each padding packet that came
// after a newer one; a duplicate maps to the same number.
TEST(SequenceRewriter, ReorderedStreamsReachTheWorkerWithoutHoles) {
  std::mt19937 rng(20261217);
  for (int run = 0; run < 20; ++run) {
    constexpr int kPackets = 5000;
    const uint16_t base = static_cast<uint16_t>(65000 + run * 37);
    std::vector<int> order(kPackets);
    for (int i = 0; i < kPackets; ++i) order[i] = i;
    for (int i = 0; i + 3 < kPackets; ++i) {
      if (rng() % 8 == 0) std::swap(order[i], order[i + 1 + rng() % 3]);
    }
    std::vector<bool> padding(kPackets);
    for (int i = 0; i < kPackets; ++i) padding[i] = rng() % 10 == 0;

    SequenceRewriter r;
    std::vector<std::optional<uint16_t>> mapped(kPackets);
    int newest = -1, latePadding = 0;
    for (int i : order) {
      const uint16_t seq = static_cast<uint16_t>(base + i);
      mapped[i] = r.Map(kSsrc, seq, padding[i]);
      if (padding[i]) {
        EXPECT_FALSE(mapped[i].has_value());
        if (i < newest) ++latePadding;
      } else {
        ASSERT_TRUE(mapped[i].has_value());
        EXPECT_EQ(r.Map(kSsrc, seq, false), mapped[i]) << "duplicate of " << i;
      }
      newest = std::max(newest, i);
    }
    int holes = 0;
    std::optional<uint16_t> previous;
    for (int i = 0; i < kPackets; ++i) {
      if (!mapped[i]) continue;
      if (previous) {
        const uint16_t step = static_cast<uint16_t>(*mapped[i] - *previous);
        ASSERT_GE(step, 1) << "packet " << i;
        ASSERT_LT(step, 100) << "packet " << i;
        holes += step - 1;
      }
      previous = mapped[i];
    }
    EXPECT_EQ(holes, latePadding) << "run " << run;
  }
}

}  // namespace
}  // namespace vf::transcoder
