/*
 * Tests SequenceGapCounter by feeding it lists of 16-bit sequence numbers and summing what each
 * Observe call returns. The cases expect a missing number to be counted only once it falls kWindow
 * behind the newest without having arrived. They also expect reordered, duplicate, wrapped, very
 * late or new-stream numbers to add nothing. A second test checks the exact call at which each
 * loss is reported.
 */
#include "vidforge/transcoder/sequence_gap_counter.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace vf::transcoder {
namespace {

// Each case ends with a run of kW or more numbers to push earlier gaps past the window, so their
// losses are reported within the list.
constexpr int kW = SequenceGapCounter::kWindow;

// A list of sequence numbers, built from single numbers and runs.
struct Seqs {
  std::vector<uint16_t> v;
  // Each int is truncated to 16 bits, so callers may write numbers past 65535 and get the wrapped
  // value.
  Seqs& n(std::initializer_list<int> numbers) {
    for (int x : numbers) v.push_back(static_cast<uint16_t>(x));
    return *this;
  }
  // `count` numbers in order from `from`, wrapping at 65536.
  Seqs& run(int from, int count) {
    // The cast wraps the run: run(65530, 10) yields 65530..65535 and then 0..3.
    for (int i = 0; i < count; ++i) v.push_back(static_cast<uint16_t>(from + i));
    return *this;
  }
};

// A fresh counter per list, and losses summed over every call, so a case's total does not depend
// on which call reports them.
uint64_t lostIn(const std::vector<uint16_t>& seqs) {
  SequenceGapCounter c;
  uint64_t lost = 0;
  for (uint16_t s : seqs) lost += c.Observe(s);
  return lost;
}

// Worked case: {10, 110} leaves 11..109 missing, 99 numbers, and the following run of kW moves all
// of them out of the window; with {10, 1010} the gap 11..1009 is 999.
TEST(SequenceGapCounter, CountsPacketsThatNeverArrive) {
  struct Case {
    std::string name;
    Seqs seqs;
    uint64_t lost;
  } cases[] = {
      {"in order", Seqs().run(1, 1000), 0},
      {"one gap, window passed", Seqs().n({1, 2, 4}).run(5, kW), 1},
      {"one gap, window not yet passed", Seqs().n({1, 2, 4}).run(5, kW - 10), 0},
      {"reordered pair", Seqs().n({1, 3, 2}).run(4, 2 * kW), 0},
      {"late by almost the window", Seqs().n({1}).run(3, kW - 1).n({2}).run(kW + 2, kW), 0},
      {"duplicates", Seqs().n({1, 2, 2, 3, 1, 3}).run(4, 2 * kW), 0},
      {"wraparound in order", Seqs().run(65530, 2 * kW), 0},
      {"gap across wraparound", Seqs().n({65534, 65535, 1}).run(2, kW), 1},
      {"gap of 99 inside the window", Seqs().n({10, 110}).run(111, kW), 99},
      {"gap wider than the window", Seqs().n({10, 1010}).run(1011, kW), 999},
      {"gap wider than the window, one turns up late", Seqs().n({10, 1010, 1009}).run(1011, kW),
       998},
      {"counted once, also when it comes after the window",
       Seqs().n({10, 12}).run(13, kW).n({11}).run(13 + kW, kW), 1},
      {"new stream far ahead", Seqs().run(10, 11).run(40000, 2 * kW), 0},
      {"new stream far behind", Seqs().run(40000, 11).run(10, 2 * kW), 0},
      {"old packet, behind the window", Seqs().run(5000, 100).n({4000}).run(5100, 2 * kW), 0},
      {"losses on both sides of a new stream",
       Seqs().n({1, 3}).run(4, kW).n({30000, 30002}).run(30003, kW), 2},
  };
  // The case name is streamed so a failing row can be identified among the table.
  for (const auto& c : cases) EXPECT_EQ(lostIn(c.seqs.v), c.lost) << c.name;
}

// Checks timing rather than totals: numbers 101 and 102 are missing, and each is expected to be
// reported by the call that puts it kW behind the newest.
TEST(SequenceGapCounter, ReportsALossWhenItLeavesTheWindow) {
  SequenceGapCounter c;
  EXPECT_EQ(c.Observe(100), 0u);
  EXPECT_EQ(c.Observe(103), 0u);  // 101 and 102 may still come
  // ASSERT stops at the first nonzero result; the loop covers 104 through 99 + kW, all still
  // within the window of the gap.
  for (int s = 104; s < 100 + kW; ++s) ASSERT_EQ(c.Observe(static_cast<uint16_t>(s)), 0u) << s;
  // 101 + kW is the first number that puts 101 a full kW behind, so this call is expected to count
  // exactly one loss.
  EXPECT_EQ(c.Observe(static_cast<uint16_t>(101 + kW)), 1u);  // 101 leaves
  EXPECT_EQ(c.Observe(static_cast<uint16_t>(102 + kW)), 1u);  // 102 leaves
  EXPECT_EQ(c.Observe(static_cast<uint16_t>(103 + kW)), 0u);
}

}  // namespace
}  // namespace vf::transcoder
