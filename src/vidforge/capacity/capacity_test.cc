/*
 * Exercises the capacity admission pieces through their public functions: the cost of an output
 * from its codec and pixel rate, the ledger that books those costs against a fixed core capacity,
 * the parser and sampler that turn /proc/stat readings into an idle share, and the gate that turns
 * either figure into a busy reason. Table-driven cases trace expected numbers through each
 * function. The thread tests check that concurrent booking stops at the capacity and that the
 * sampler's thread ends with the sampler. The last test reads the gauges from the process-wide
 * metrics registry.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "vidforge/capacity/cost.h"
#include "vidforge/capacity/idle.h"
#include "vidforge/capacity/ledger.h"
#include "vidforge/capacity/load_gate.h"
#include "vidforge/metrics/metrics.h"
#include "vidforge/vidforge.pb.h"

namespace vf::capacity {
namespace {

using testsupport::CaptureSink;

// Each case recomputes the expected cost from the same formula. For example, H264 at 640x360@25
// gives 640*360*25/1e6 = 5.76 megapixels per second, so its cost is kBaseCores + factor*5.76.
TEST(OutputCost, GrowsWithThePixelRateAtTheCodecsFactor) {
  struct Case {
    vidforge::Codecs codec;
    int w, h, fps;
  } cases[] = {
      {vidforge::H264, 640, 360, 25},  {vidforge::H264, 1280, 720, 30},
      {vidforge::VP8, 640, 360, 25},   {vidforge::H265, 1920, 1080, 30},
      {vidforge::VP9, 320, 180, 15},   {vidforge::H263, 352, 288, 25},
      {vidforge::H263P, 704, 576, 25}, {vidforge::H264HP, 1280, 720, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(vidforge::Codecs_Name(c.codec) + " " + std::to_string(c.w) + "x" +
                 std::to_string(c.h));
    auto factor = CodecFactor(c.codec);
    ASSERT_TRUE(factor.has_value());
    EXPECT_GT(*factor, 0);
    // The product is formed in double, as MegapixelsPerSecond does, so large sizes do not overflow
    // int.
    const double mpx = double(c.w) * c.h * c.fps / 1e6;
    EXPECT_DOUBLE_EQ(MegapixelsPerSecond(c.w, c.h, c.fps), mpx);
    // The frame-rate check below cancels the fixed base, so only the codec's part has to scale
    // linearly.
    EXPECT_DOUBLE_EQ(OutputCost(c.codec, c.w, c.h, c.fps), kBaseCores + *factor * mpx);
    // Twice the frame rate costs twice the codec's part, the base stays.
    EXPECT_NEAR(OutputCost(c.codec, c.w, c.h, 2 * c.fps) - kBaseCores,
                2 * (OutputCost(c.codec, c.w, c.h, c.fps) - kBaseCores), 1e-12);
  }
}

// Each degenerate case has exactly one field that is zero or negative. MegapixelsPerSecond maps it
// to 0, so the cost is exactly kBaseCores whatever the codec.
TEST(OutputCost, DegenerateSizesCostTheBaseAndUnknownCodecsTheDearestFactor) {
  struct Case {
    int w, h, fps;
  } degenerate[] = {{0, 360, 25}, {640, 0, 25}, {640, 360, 0}, {-640, 360, 25}, {640, 360, -1}};
  for (const auto& c : degenerate) {
    EXPECT_EQ(MegapixelsPerSecond(c.w, c.h, c.fps), 0) << c.w << "x" << c.h << "@" << c.fps;
    EXPECT_DOUBLE_EQ(OutputCost(vidforge::VP8, c.w, c.h, c.fps), kBaseCores);
  }
  // The largest request fields stay finite.
  EXPECT_TRUE(std::isfinite(OutputCost(vidforge::VP9, INT32_MAX, INT32_MAX, INT32_MAX)));

  // This scans every value from Codecs_MIN to Codecs_MAX. value() throws on any value that has no
  // factor, so this test also fails if the factor table misses a value in that range.
  double dearest = 0;
  for (int c = vidforge::Codecs_MIN; c <= vidforge::Codecs_MAX; ++c)
    dearest = std::max(dearest, CodecFactor(c).value());
  EXPECT_FALSE(CodecFactor(99).has_value());
  // 99 and -1 lie outside the enumeration and are charged the dearest factor. 5.76 is the
  // megapixel rate of 640x360@25.
  EXPECT_DOUBLE_EQ(OutputCost(99, 640, 360, 25), kBaseCores + dearest * 5.76);
  EXPECT_DOUBLE_EQ(OutputCost(-1, 640, 360, 25), kBaseCores + dearest * 5.76);
}

TEST(OutputCost, DearerCodecsCostMoreAtTheSameSize) {
  // What every measurement showed: H.264 is the cheapest of the modern
  // encoders, VP8 dearer, H.265 and VP9 dearest.
  const auto cost = [](vidforge::Codecs c) { return OutputCost(c, 1280, 720, 25); };
  EXPECT_LT(cost(vidforge::H264), cost(vidforge::VP8));
  EXPECT_LT(cost(vidforge::VP8), cost(vidforge::H265));
  // H.265 and VP9 are each compared only with VP8, not with each other.
  EXPECT_LT(cost(vidforge::VP8), cost(vidforge::VP9));
}

TEST(Ledger, BooksUpToTheCapacityAndRefusesBeyondWithTheFigures) {
  struct Step {
    double cost;
    bool fits;
    double committedAfter;
  };
  struct Case {
    const char* name;
    double capacity;
    std::vector<Step> steps;
  } cases[] = {
      {"exact fill with decimals",
       1.0,
       {{0.1, true, 0.1}, {0.2, true, 0.3}, {0.7, true, 1.0}, {0.01, false, 1.0}}},
      {"one too large at once", 0.5, {{0.6, false, 0}, {0.5, true, 0.5}}},
      {"the refused one leaves room for a smaller",
       7.5,
       {{7.3, true, 7.3}, {0.42, false, 7.3}, {0.2, true, 7.5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger ledger(c.capacity, 0.8);
    std::vector<Reservation> held;
    for (const auto& s : c.steps) {
      auto r = ledger.Reserve(s.cost);
      EXPECT_EQ(r.ok(), s.fits) << s.cost;
      if (r.ok()) {
        EXPECT_DOUBLE_EQ(r->Cores(), s.cost);
        // The reservations are kept in a vector so that they stay booked. Clearing it destroys
        // them, and each destructor gives its cost back; the total must then be exactly 0, not
        // merely near it.
        held.push_back(std::move(*r));
      } else {
        EXPECT_TRUE(IsCapacityError(r.status()));
        EXPECT_EQ(r.status().code(), absl::StatusCode::kResourceExhausted);
      }
      EXPECT_NEAR(ledger.Committed(), s.committedAfter, 1e-9);
    }
    held.clear();
    EXPECT_EQ(ledger.Committed(), 0);
  }
}

// The message prints each figure with two decimals, so 7.3 reads 7.30.
TEST(Ledger, TheRefusalNamesCostCommittedAndCapacity) {
  Ledger ledger(7.5, 0.8);
  auto held = ledger.Reserve(7.3);
  ASSERT_TRUE(held.ok());
  auto refused = ledger.Reserve(0.42);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(),
            "capacity exceeded: the output costs 0.42 cores, 7.30 of 7.50 cores are committed");
  // Other resource refusals are not capacity refusals.
  EXPECT_FALSE(
      IsCapacityError(absl::ResourceExhaustedError(std::string(refused.status().message()))));
  // IsCapacityError requires both the resource-exhausted code and the ledger's payload. A plain
  // error with the same text lacks the payload, and an OK status has the wrong code.
  EXPECT_FALSE(IsCapacityError(absl::OkStatus()));
}

// Trace: moved is released, leaving 0. Then b books 0.25 and c books 0.5, for 0.75. Assigning c
// into b returns b's 0.25, leaving 0.5. At scope end only b, now holding c's booking, gives
// anything back.
TEST(Ledger, ReservationsGiveTheirCostBackOnceWhateverEndsThem) {
  Ledger ledger(2, 0.8);
  {
    auto a = ledger.Reserve(0.5);
    ASSERT_TRUE(a.ok());
    Reservation moved = std::move(*a);
    EXPECT_DOUBLE_EQ(ledger.Committed(), 0.5);
    // The StatusOr still holds the moved-from reservation, whose ledger pointer the move cleared.
    a->Release();  // moved from: gives back nothing
    EXPECT_DOUBLE_EQ(ledger.Committed(), 0.5);
    moved.Release();
    moved.Release();  // once only
    EXPECT_EQ(ledger.Committed(), 0);
    auto b = ledger.Reserve(0.25);
    ASSERT_TRUE(b.ok());
    auto c = ledger.Reserve(0.5);
    ASSERT_TRUE(c.ok());
    *b = std::move(*c);  // b's own cost goes back, c's stays booked
    EXPECT_DOUBLE_EQ(ledger.Committed(), 0.5);
  }  // destroyed
  EXPECT_EQ(ledger.Committed(), 0);
}

// Eight threads each try 50 bookings of 0.1, 400 tries against 3.0 cores. Exactly 30 can fit,
// because the check and the booking happen under the ledger's one lock; the thirtieth sum lands at
// 3.0 within the ledger's rounding room.
TEST(Ledger, ConcurrentReservationsNeverBookPastTheCapacity) {
  Ledger ledger(3.0, 0.8);
  std::atomic<int> taken{0};
  // Each thread gets its own vector, so the threads never push into shared storage.
  std::vector<std::vector<Reservation>> held(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto r = ledger.Reserve(0.1);
        if (r.ok()) {
          ++taken;
          held[t].push_back(std::move(*r));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(taken.load(), 30);
  EXPECT_NEAR(ledger.Committed(), 3.0, 1e-9);
  held.clear();
  EXPECT_EQ(ledger.Committed(), 0);
}

// heard is declared before the ledger and the reservations. The releases made when a and b are
// destroyed at scope end still call the observer, so heard must outlive them.
TEST(Ledger, TheObserverHearsEveryChangeAndTheWarningShareIsPassedNotReached) {
  std::vector<std::pair<double, double>> heard;
  Ledger ledger(1.0, 0.5, [&](double committed, double capacity) {
    heard.emplace_back(committed, capacity);
  });
  auto a = ledger.Reserve(0.5);
  ASSERT_TRUE(a.ok());
  // With capacity 1.0 and share 0.5 the threshold is 0.5. Committed 0.5 is not above it; 0.6 is.
  EXPECT_FALSE(ledger.AboveWarning());  // at the share: not past it
  auto b = ledger.Reserve(0.1);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(ledger.AboveWarning());
  b->Release();
  EXPECT_FALSE(ledger.AboveWarning());
  ASSERT_EQ(heard.size(), 4u);
  // The first entry comes from the constructor, which reports 0 committed before any booking.
  EXPECT_EQ(heard[0], std::make_pair(0.0, 1.0));
  EXPECT_DOUBLE_EQ(heard[1].first, 0.5);
  EXPECT_DOUBLE_EQ(heard[2].first, 0.6);
  EXPECT_DOUBLE_EQ(heard[3].first, 0.5);
  for (const auto& h : heard) EXPECT_EQ(h.second, 1.0);
}

// An aggregate line with ten columns, then a per-CPU line and another line. Only the aggregate
// line is parsed.
constexpr const char* kStatHead =
    "cpu  10132153 290696 3084719 46828483 16683 0 25195 0 175628 0\n"
    "cpu0 1393280 32966 572056 13343292 6130 0 17875 0 23933 0\n"
    "intr 1462898\n";

// idle is column four plus column five (iowait), and total sums only the first eight columns; the
// zeros are left out of the sums. In the old-kernel case, 1+2+3+4 gives 10 and idle is 4. In the
// aggregate-not-first case, the intr line is skipped, idle is 7+1=8 and total is 11. Per-CPU names
// such as cpu0 never match.
TEST(ProcStat, TheAggregateLineGivesIdleAndTotal) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::pair<uint64_t, uint64_t>> want;  // idle, total
  } cases[] = {
      {"full line", kStatHead,
       std::make_pair(46828483ull + 16683,
                      10132153ull + 290696 + 3084719 + 46828483 + 16683 + 25195)},
      {"old kernel with four columns", "cpu  1 2 3 4\n", std::make_pair(4ull, 10ull)},
      {"aggregate not first", "intr 5\ncpu  1 1 1 7 1\n", std::make_pair(8ull, 11ull)},
      {"no trailing newline", "cpu  5 0 5 10 0 0 0 0", std::make_pair(10ull, 20ull)},
      {"per-CPU lines only", "cpu0 1 2 3 4\ncpu1 1 2 3 4\n", std::nullopt},
      {"too few columns", "cpu  1 2 3\n", std::nullopt},
      {"not a number", "cpu  1 2 x 4\n", std::nullopt},
      {"negative", "cpu  1 2 -3 4\n", std::nullopt},
      {"overflow", "cpu  1 2 3 99999999999999999999999\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ParseProcStat(c.text);
    ASSERT_EQ(t.has_value(), c.want.has_value());
    if (t) {
      EXPECT_EQ(t->idle, c.want->first);
      EXPECT_EQ(t->total, c.want->second);
    }
  }
}

// After the unreadable reading, the next good one has nothing to compare with, so it only starts a
// new window. Equal totals and falling counters are both rejected.
TEST(IdleSampler, TheShareOfIdleTimeBetweenTwoReadings) {
  std::vector<std::optional<std::string>> feed = {
      "cpu  100 0 100 800 0\n",   // first reading: no window yet
      "cpu  150 0 150 900 0\n",   // +200 total, +100 idle: 50%
      "cpu  150 0 150 1100 0\n",  // all idle: 100%
      std::nullopt,               // unreadable: nothing known
      "cpu  160 0 160 1100 0\n",  // the first again after the failure
      "cpu  250 0 250 1120 0\n",  // +200, +20 idle: 10%
      "cpu  250 0 250 1120 0\n",  // no time passed: nothing
      "cpu  100 0 100 800 0\n",   // counters went back: nothing
  };
  std::vector<std::optional<double>> want = {std::nullopt, 50.0, 100.0,        std::nullopt,
                                             std::nullopt, 10.0, std::nullopt, std::nullopt};
  size_t at = 0;
  // The reader captures at by reference, so each Sample reads the feed entry of the current loop
  // index.
  IdleSampler sampler([&]() { return feed[at]; });
  EXPECT_FALSE(sampler.Idle().has_value());
  for (; at < feed.size(); ++at) {
    SCOPED_TRACE(at);
    sampler.Sample();
    auto idle = sampler.Idle();
    ASSERT_EQ(idle.has_value(), want[at].has_value());
    if (idle) {
      EXPECT_DOUBLE_EQ(*idle, *want[at]);
    }
  }
}

// Reading n reports n*50 busy and n*50 idle ticks, so every window adds 50 of each, for a 50% idle
// share.
TEST(IdleSampler, ItsThreadSamplesEveryPeriodAndStopsWithIt) {
  std::atomic<int> reads{0};
  {
    IdleSampler sampler([&]() -> std::optional<std::string> {
      int n = ++reads;
      // Busy half the time in every window.
      return "cpu  " + std::to_string(n * 50) + " 0 0 " + std::to_string(n * 50) + " 0\n";
    });
    sampler.Start(std::chrono::milliseconds(10));
    // The second Start returns at once because the thread is already running.
    sampler.Start(std::chrono::milliseconds(10));  // once
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return reads.load() >= 4; }, std::chrono::seconds(10)));
    ASSERT_TRUE(sampler.Idle().has_value());
    EXPECT_DOUBLE_EQ(*sampler.Idle(), 50.0);
  }
  // The sampler's destructor has stopped and joined its thread, so the read count must not move
  // during the sleep.
  const int atEnd = reads.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reads.load(), atEnd);
}

// Needs a readable /proc/stat on the machine running the test.
TEST(IdleSampler, TheRealProcStatParses) {
  auto text = ReadProcStat();
  ASSERT_TRUE(text.has_value());
  auto t = ParseProcStat(*text);
  ASSERT_TRUE(t.has_value());
  EXPECT_GT(t->total, t->idle);
}

// The ledger's threshold is 0.5 of 1.0 cores and the idle floor is 20%. The ledger reason is
// checked first, so reserving 0.6 gives the capacity message even at 50% idle. Busy returns four
// distinct states in turn, so two busy and two not-busy changes are logged.
TEST(LoadGate, BusyPastTheWarningShareOrBelowTheIdleFloorAndLogsEachChangeOnce) {
  auto sink = std::make_shared<CaptureSink>();
  auto ledger = std::make_shared<Ledger>(1.0, 0.5);
  std::string stat = "cpu  0 0 0 0 0\n";
  // The reader captures stat by reference, and each window rewrites stat before sampling. The
  // first Sample, on all zeros, only starts the first window.
  auto sampler = std::make_shared<IdleSampler>([&]() { return stat; });
  sampler->Sample();
  LoadGate gate(logger::Logger::Make({sink}, -1), ledger, sampler, 20);

  // idle share of the next window: busy ticks, idle ticks to add.
  uint64_t user = 0, idle = 0;
  auto window = [&](uint64_t busyTicks, uint64_t idleTicks) {
    user += busyTicks;
    idle += idleTicks;
    // The busy ticks go in the user column and the idle ticks in the idle column, with iowait left
    // at 0.
    stat = "cpu  " + std::to_string(user) + " 0 0 " + std::to_string(idle) + " 0\n";
    sampler->Sample();
  };

  window(50, 50);  // 50% idle
  EXPECT_EQ(gate.Busy(), "");
  auto a = ledger->Reserve(0.6);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(gate.Busy(),
            "vidforge is near its capacity: 0.60 of 1.00 cores are committed, the warning share "
            "is 0.50");
  EXPECT_NE(gate.Busy(), "");  // still busy: not logged again
  a->Release();
  EXPECT_EQ(gate.Busy(), "");
  window(90, 10);  // 10% idle, below the floor of 20
  EXPECT_EQ(gate.Busy(), "vidforge is short of CPU: the machine is 10.0% idle, the floor is 20.0%");
  window(80, 20);  // at the floor: not below
  EXPECT_EQ(gate.Busy(), "");
  EXPECT_EQ(sink->Count("vidforge busy, /ping answers 429"), 2u);
  EXPECT_EQ(sink->Count("vidforge takes work again, /ping answers 204"), 2u);
}

// A floor of 0 turns the idle check off even at 0% idle, and a null sampler turns it off despite a
// floor of 50. With no ledger either, neither gate leaves the not-busy state, so nothing is
// logged.
TEST(LoadGate, WithoutALedgerOrAFloorNothingMakesItBusy) {
  auto sink = std::make_shared<CaptureSink>();
  std::string stat = "cpu  0 0 0 0 0\n";
  auto sampler = std::make_shared<IdleSampler>([&]() { return stat; });
  sampler->Sample();
  stat = "cpu  100 0 0 0 0\n";  // 0% idle
  sampler->Sample();
  LoadGate noFloor(logger::Logger::Make({sink}, -1), nullptr, sampler, 0);
  EXPECT_EQ(noFloor.Busy(), "");
  LoadGate noSampler(logger::Logger::Make({sink}, -1), nullptr, nullptr, 50);
  EXPECT_EQ(noSampler.Busy(), "");
  EXPECT_EQ(sink->Lines().size(), 0u);
}

// The gauges live on the process-wide registry and are registered by the first ExportCostGauges
// call. Here that call is the one made from the ledger's constructor.
TEST(CostGauges, ShowTheLedgersFiguresInTheScrape) {
  const std::string before = metrics::ExpositionText(metrics::DefaultRegistry());
  EXPECT_EQ(before.find("vidforge_cpu_cost"), std::string::npos);
  // The constructor's call sets committed to 0 and capacity to 7.5 before any booking.
  Ledger ledger(7.5, 0.8, ExportCostGauges);
  auto a = ledger.Reserve(1.25);
  ASSERT_TRUE(a.ok());
  std::string text = metrics::ExpositionText(metrics::DefaultRegistry());
  EXPECT_NE(text.find("vidforge_cpu_cost_committed_cores 1.25\n"), std::string::npos) << text;
  EXPECT_NE(text.find("vidforge_cpu_cost_capacity_cores 7.5\n"), std::string::npos) << text;
  a->Release();
  text = metrics::ExpositionText(metrics::DefaultRegistry());
  EXPECT_NE(text.find("vidforge_cpu_cost_committed_cores 0\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace vf::capacity
